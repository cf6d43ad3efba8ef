/*
 * Checks how a pick made in the preview is read, accepted and passed on, from the raw JSON report
 * to the event built from it. The first two tests call read_pick and cut_text directly and need no
 * application. The command test runs the picked coroutine on an io_context against a headless
 * application and watches the shared PreviewState, whose picking flag marks an open request. The
 * plugin test enters by command name and reads the captured reply, and the last test pins down the
 * JSON form of PickEvent.
 */
#include "preview/preview.hpp"

#include "shell/testing/headless.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

TEST(PreviewPickTest, ReadsTheReportStrictly)
{
    auto const good = nlohmann::json::parse(R"({"selector": "button#save", "tag": "button", "text": "Save",
        "rect": {"x": 1, "y": 2.5, "width": 30, "height": 20}, "viewport": {"width": 800, "height": 600}})");
    auto pick = preview::read_pick(&good);
    ASSERT_TRUE(pick) << pick.error();
    ASSERT_TRUE(*pick);
    EXPECT_EQ((*pick)->selector, "button#save");
    EXPECT_EQ((*pick)->rect, (preview::Rect {1, 2.5, 30, 20}));
    EXPECT_EQ((*pick)->viewport.width, 800);

    // JSON null is a valid report of a cancelled pick: the outer value succeeds and the inner one
    // is empty. The two layers keep a cancelled pick apart from a malformed one.
    auto const null = nlohmann::json(nullptr);
    auto cancelled = preview::read_pick(&null);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);

    struct Row {
        char const* name;
        std::function<void(nlohmann::json&)> change;
        std::string detail;
    };
    // Each row breaks one thing in the good report, and detail is the end of the message expected
    // for it. Nested fields are named by their path, as in `rect.height`.
    Row const rows[] = {
        {"no selector", [](auto& j) { j.erase("selector"); }, "missing field `selector`"},
        {"tag a number", [](auto& j) { j["tag"] = 3; }, "`tag` is not a string"},
        {"no viewport", [](auto& j) { j.erase("viewport"); }, "missing field `viewport`"},
        {"rect a list", [](auto& j) { j["rect"] = nlohmann::json::array(); }, "`rect` is not an object"},
        {"rect without height", [](auto& j) { j["rect"].erase("height"); }, "missing field `rect.height`"},
        {"x a text", [](auto& j) { j["rect"]["x"] = "1"; }, "`rect.x` is not a number"},
        {"viewport width null", [](auto& j) { j["viewport"]["width"] = nullptr; }, "`viewport.width` is not a number"},
        {"a list", [](auto& j) { j = nlohmann::json::array(); }, "expected an object or null"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so that one row's damage does not carry over into the next.
        auto changed = good;
        row.change(changed);
        auto read = preview::read_pick(&changed);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "invalid args `pick` for command `picked`: " + row.detail);
    }
    // A null pointer stands for a missing key, which is an error, unlike the JSON null above.
    auto missing = preview::read_pick(nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `pick` for command `picked`: command picked missing required key pick");
}

TEST(PreviewPickTest, CutsTextToItsFirstScalarValues)
{
    struct Row {
        std::string text;
        // Counted in Unicode scalar values, not bytes: with a limit of 2, three two-byte letters
        // are cut to four bytes.
        size_t limit;
        std::string cut;
    };
    Row const rows[] = {
        {std::string(800, 'a'), 500, std::string(500, 'a')},
        {"short", 500, "short"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},          // two letters, four bytes
        {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},                  // one emoji, one scalar value
        {"a\xff" "b", 500, "a\xef\xbf\xbd" "b"},                        // a bad byte becomes U+FFFD
    };
    for (auto const& row : rows)
        EXPECT_EQ(preview::cut_text(row.text, row.limit), row.cut);
}

TEST(PreviewPickTest, OnlyThePreviewsFirstReportAfterARequestIsTaken)
{
    shell::Registry registry;
    auto state = std::make_shared<preview::PreviewState>();
    registry.manage(state);
    auto app = shell::testing::headless_app(registry);
    asio::io_context io;
    // Runs one report without a pick from the given caller to its end. The result stays empty if
    // the coroutine never completes, so the checks below test the optional before they look
    // inside.
    auto run = [&](std::string caller) {
        std::optional<std::expected<void, std::string>> out;
        asio::co_spawn(io, preview::picked(app, std::move(caller), std::nullopt),
            [&](std::exception_ptr, std::expected<void, std::string> result) { out = std::move(result); });
        io.run();
        // run() leaves the context stopped once its work is done; without the restart the next
        // call would return before running its coroutine.
        io.restart();
        return out;
    };

    state->picking = true;
    auto stranger = run("main");
    ASSERT_TRUE(stranger && !*stranger);
    EXPECT_EQ(stranger->error(), "not the preview");
    EXPECT_TRUE(state->picking) << "a stranger's call leaves the request in place";

    // The first report from the preview uses up the request, so picking is cleared and the second
    // one finds nothing to answer.
    auto first = run("preview");
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE(state->picking);
    auto second = run("preview");
    EXPECT_TRUE(second && *second) << "a report nobody asked for is ignored without a failure";
    // The cancelled event was queued for a main web view this application does not have.
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

TEST(PreviewPickTest, ThePluginHasTheOneCommandPicked)
{
    auto plugin = preview::picker_plugin();
    EXPECT_EQ(plugin->name(), "preview-pick");
    shell::Call other {.reply = shell::Reply::capture([](int, std::string) { })};
    EXPECT_FALSE(plugin->handle("pick", std::move(other)));

    std::pair<int, std::string> reply;
    shell::Call bad {.payload = nlohmann::json {{"pick", 5}},
        .reply = shell::Reply::capture([&](int status, std::string body) { reply = {status, body}; })};
    // A known command with bad arguments still counts as handled: handle returns true and the
    // failure goes out through the reply.
    EXPECT_TRUE(plugin->handle("picked", std::move(bad)));
    // The error body is a JSON string, so dump() adds the quotes and escapes to the expected text.
    EXPECT_EQ(reply, std::pair(400, nlohmann::json("invalid args `pick` for command `picked`: expected an object or null").dump()));
}

TEST(PreviewPickTest, TheEventCarriesAllSixKeys)
{
    preview::PickEvent cancelled {.cancelled = true};
    // Fields that were not set are still written, as an empty string or null, so both events have
    // the same keys.
    EXPECT_EQ(nlohmann::json(cancelled), nlohmann::json::parse(R"({"cancelled": true, "selector": "", "tag": "",
        "text": "", "image": null, "error": null})"));
    preview::PickEvent failed {.selector = "p", .tag = "p", .text = "t", .error = "the page reported no viewport"};
    EXPECT_EQ(nlohmann::json(failed), nlohmann::json::parse(R"({"cancelled": false, "selector": "p", "tag": "p",
        "text": "t", "image": null, "error": "the page reported no viewport"})"));
}

}

// The local history in the real program: a chat on this computer's stand-in daemon is copied by the
// background sync, and the page reads the copy, its size and forgets it through the bridge.

#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;

namespace {

TEST(HistoryWindowTest, AChatIsCopiedAndThePageReadsAndForgetsTheCopy)
{
    TestHome home;
    std::filesystem::create_directories(home.home() / "project");
    auto daemon = test_support::start_gw(home);
    ASSERT_TRUE(daemon);

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));

    // A chat with one answered prompt, made through the page's own bridge.
    auto created = test_support::create_local_chat(app, home.home() / "project");
    ASSERT_TRUE(created.is_object() && created.contains("id")) << created.dump();
    auto const prompted = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('gw_request', { hostId: 'local', method: 'session.prompt', page: window.__kestranePageLoad,
            params: { session_id: arguments[0], content: [{ type: 'text', text: 'keep this offline' }] } })
          .then(() => done(true), e => done(String(e)));
    )JS",
        { created["id"] });
    ASSERT_EQ(prompted, true) << prompted.dump();
    auto const session = created["id"].get<std::string>();

    // The sync runs every 30 s; the first cycle may have come before the machine was connected.
    auto const read_script = R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('history_read', { hostId: 'local', sessionId: arguments[0] })
          .then(copy => done(copy), e => done({ error: String(e) }));
    )JS";
    nlohmann::json copy;
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        copy = app.execute_async(read_script, { session });
        bool const answered = copy.is_object() && copy.contains("events")
            && copy["events"].dump().find("keep this offline") != std::string::npos && copy["events"].dump().find("turn_completed") != std::string::npos;
        if (answered || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(copy.is_object() && copy.contains("events")) << copy.dump();
    EXPECT_NE(copy["events"].dump().find("keep this offline"), std::string::npos) << copy.dump().substr(0, 2000);
    EXPECT_EQ(copy["meta"]["id"], session);
    EXPECT_TRUE(copy["last_seq"].is_number_unsigned());
    EXPECT_TRUE(copy["unlisted_ms"].is_null());

    auto status = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('history_status', {}).then(done, e => done({ error: String(e) }));
    )JS");
    EXPECT_EQ(status["chats"], 1) << status.dump();
    EXPECT_EQ(status["enabled"], true);
    EXPECT_GT(status["bytes"].get<std::uint64_t>(), 0u);

    // The machine goes away; the copy stays readable.
    daemon->kill();
    auto offline = app.execute_async(read_script, { session });
    EXPECT_EQ(offline["events"].size(), copy["events"].size()) << offline.dump().substr(0, 2000);

    auto forgot = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('history_forget', { hostId: 'local', sessionId: arguments[0] })
          .then(r => done({ ok: r }), e => done({ error: String(e) }));
    )JS",
        { session });
    EXPECT_TRUE(forgot.contains("ok")) << forgot.dump();
    EXPECT_TRUE(app.execute_async(read_script, { session }).is_null());
    EXPECT_FALSE(std::filesystem::exists(home.client_data_dir() / "history" / "local" / session));
}

}

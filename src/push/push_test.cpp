/*
 * Tests the parts of push registration that need no network: reading a grant answer, the plugin's
 * operations and listener commands, and the JSON the page receives. Coroutines run on the real
 * runtime through `await`, so the step onto the blocking pool is exercised too. The page depends
 * on the exact texts and member names compared here.
 */
#include "push/push.hpp"

#include "rt/runtime.hpp"
#include "shell/registry.hpp"
#include "shell/shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using nlohmann::json;

// Starts the coroutine on the runtime's executor and blocks the test thread until it ends. An
// exception that leaves the coroutine is thrown again by `get()`, and so fails the test.
template<class T>
T await(asio::awaitable<T> task)
{
    return asio::co_spawn(asio::make_strand(rt::executor()), std::move(task), asio::use_future).get();
}

TEST(PushGrantReply, ObjectsAndThreeValueArraysRead)
{
    struct Row {
        char const* body;
        std::optional<std::string> grant;
        std::optional<std::uint64_t> expires_at;
        std::optional<std::string> error;
    };
    // The second row shows that null members count as absent and unknown ones are ignored. `{}` is
    // a valid reply with nothing in it; refusing it is left to the caller.
    Row const rows[] = {
        {R"({"grant": "g", "expires_at": 17})", "g", 17, std::nullopt},
        {R"({"grant": null, "expires_at": null, "error": "no", "other": [1]})", std::nullopt, std::nullopt, "no"},
        {R"({})", std::nullopt, std::nullopt, std::nullopt},
        {R"(["g", 17, null])", "g", 17, std::nullopt},
        {R"( [null, null, "refused"] )", std::nullopt, std::nullopt, "refused"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.body);
        auto const reply = push::read_grant_reply(row.body);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->grant, row.grant);
        EXPECT_EQ(reply->expires_at, row.expires_at);
        EXPECT_EQ(reply->error, row.error);
    }
}

TEST(PushGrantReply, WhatIsNoGrantAnswerFails)
{
    // Covers text that is not JSON, wrong types, a member given twice, arrays of two and four
    // values, a bare string and text after the end. None may yield a partial reply.
    for (auto const* body : {"", "<html>503</html>", R"({"grant": 5, "expires_at": 1})", R"({"grant": "a", "grant": "b"})",
             R"({"expires_at": -1})", R"({"expires_at": 1.5})", R"({"error": false})", R"(["g", 1])",
             R"(["g", 1, null, null])", R"("g")", R"({"grant": "g"} trailing)"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(push::read_grant_reply(body));
    }
}

TEST(PushPlugin, ThisDesktopRefusesRegistrationAndHasNoTap)
{
    auto const state = std::make_shared<push::KestPush>();
    // Asked twice, since a refusal must not change what the next call answers.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto const registered = await(push::register_device(state));
        ASSERT_FALSE(registered);
        EXPECT_EQ(json(registered.error()).dump(),
            R"({"message":"push notifications are for phones; this desktop shows local notifications","unsupported":true})");
        auto const tap = await(push::take_launch_tap(state));
        ASSERT_TRUE(tap);
        EXPECT_EQ(*tap, std::nullopt);
    }
}

TEST(PushPlugin, AFailingPluginCallIsNotUnsupported)
{
    // Fails in both possible ways: one operation throws and the other returns an error. Only the
    // thrown one gets the `the plugin call failed: ` prefix, as the comparisons below show.
    struct Failing : push::KestPush {
        std::expected<push::PushRegistration, push::PushPluginError> register_device() override
        {
            throw std::runtime_error("the phone side crashed");
        }
        std::expected<std::optional<push::PushTap>, push::PushPluginError> take_launch_tap() override
        {
            return std::unexpected(push::PushPluginError {push::PushPluginError::Kind::failed, "no tap store"});
        }
    };
    auto const state = std::make_shared<Failing>();
    EXPECT_EQ(await(push::register_device(state)).error(),
        (push::PushError {"the plugin call failed: the phone side crashed", false}));
    EXPECT_EQ(await(push::take_launch_tap(state)).error(), (push::PushError {"no tap store", false}));
    // A missing plugin is a failure of the application, not a limit of this system, so it must not
    // be reported as unsupported.
    EXPECT_EQ(await(push::register_device(nullptr)).error().unsupported, false);
}

TEST(PushPlugin, RegistersItsStateAndLetsThePageListen)
{
    auto const plugin = push::plugin();
    EXPECT_EQ(plugin->name(), "kest-push");
    for (auto const* command : {"register_listener", "remove_listener"}) {
        SCOPED_TRACE(command);
        std::pair<int, std::string> reply;
        // Captures the reply in a local pair. It is compared right after `handle` returns, so the
        // plugin has to answer before returning.
        shell::Call call {.reply = shell::Reply::capture([&](int status, std::string body) { reply = {status, body}; })};
        EXPECT_TRUE(plugin->handle(command, std::move(call)));
        EXPECT_EQ(reply, (std::pair<int, std::string>(200, "null")));
    }
    // `register` is no listener command, so the plugin must decline it with false.
    shell::Call call {.reply = shell::Reply::capture([](int, std::string) { })};
    EXPECT_FALSE(plugin->handle("register", std::move(call)));
}

TEST(PushReplies, RecordsReachThePageWithTheirMembers)
{
    // The values are compared as JSON, so the order of members does not matter, but a renamed,
    // missing or extra member fails.
    EXPECT_EQ(json(push::PushRegistration {"ios", "tok", true, "pk", "dev", "Phone"}),
        (json {{"platform", "ios"}, {"device_token", "tok"}, {"sandbox", true}, {"device_pubkey", "pk"},
            {"device_id", "dev"}, {"label", "Phone"}}));
    EXPECT_EQ(json(push::PushTap {"local", "s1", "approval"}),
        (json {{"host_id", "local"}, {"session_id", "s1"}, {"kind", "approval"}}));
    EXPECT_EQ(json(push::Grant {"g", 5}), (json {{"grant", "g"}, {"expires_at", 5}}));
}

}

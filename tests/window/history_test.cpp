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
    test_support::Child daemon({ test_support::built_program("gw").string(), "serve", "--data-dir", home.gw_data_dir().string() },
        home.environment(), home.root() / "gw.log");
    auto const socket = home.gw_data_dir() / "gw.sock";
    for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) // 30 s: a loaded machine starts it slowly
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket));

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));

    // A chat with one answered prompt, made through the page's own bridge.
    auto created = app.execute_async(R"JS(
        const [folder, done] = [arguments[0], arguments[arguments.length - 1]];
        const ipc = window.__KEST_IPC__;
        const page = window.__kestranePageLoad;
        (async () => {
          await ipc.invoke('host_connect', { hostId: 'local' });
          for (let i = 0; i < 100; i++) {
            try {
              const r = await ipc.invoke('gw_request', { hostId: 'local', method: 'session.create',
                params: { workspace_path: folder, agent_id: 'scripted' }, page });
              await ipc.invoke('gw_request', { hostId: 'local', method: 'session.prompt', page,
                params: { session_id: r.session.id, content: [{ type: 'text', text: 'keep this offline' }] } });
              return done({ id: r.session.id });
            } catch (e) { await new Promise(r => setTimeout(r, 100)); }
          }
          done({ error: 'no session' });
        })().catch(e => done({ error: String(e) }));
    )JS",
        { (home.home() / "project").string() });
    ASSERT_TRUE(created.is_object() && created.contains("id")) << created.dump();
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
    daemon.kill();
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

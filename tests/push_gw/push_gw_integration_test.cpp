// The stand-in `gw` itself pushed to the stand-in daemon: the upload way over the host's ordinary
// connection, and, for a daemon that lacks the upload methods, the terminal way, whose typed lines
// run in a real shell on a real pseudo-terminal (the self-update they start is scripted by the
// daemon's self-update.json, so that no daemon is replaced).
#include "bundled_gw/bundled_gw.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "push_gw/push_gw.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gateway::ConnectTarget;
using gateway::GatewayManager;
using gateway::testing::eventually;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
using test_support::GwDaemon;
namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The release signer of the test: a minisign key pair made by the minisign tool, and the
// signature file of the stand-in gw that is pushed.
class Signer {
public:
    Signer()
    {
        auto const root = m_dir.path();
        auto const made = test_support::run_program(
            { "minisign", "-G", "-W", "-f", "-p", (root / "key.pub").string(), "-s", (root / "key.sec").string() }, {}, 60s);
        std::istringstream lines(read_file(root / "key.pub"));
        std::getline(lines, m_pubkey);
        std::getline(lines, m_pubkey);
        auto const signed_gw = test_support::run_program({ "minisign", "-S", "-s", (root / "key.sec").string(), "-m",
                                                             test_support::built_program("gw").string(), "-x", (root / "gw.minisig").string() },
            {}, 60s);
        m_ok = made.exit_code == 0 && signed_gw.exit_code == 0;
        m_signature = read_file(root / "gw.minisig");
    }
    bool ok() const { return m_ok; }
    push_gw::Signing signing() const { return { m_pubkey, m_signature }; }

private:
    TempDir m_dir;
    std::string m_pubkey;
    std::string m_signature;
    bool m_ok = false;
};

struct Pushed {
    gateway::RequestReply result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Connects the daemon as host "m1" and pushes the stand-in's own binary to it.
Pushed push_to(GwDaemon& daemon, bool allow_downgrade, push_gw::Signing const& signing)
{
    asio::io_context io;
    auto manager = std::make_shared<GatewayManager>(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    auto const gw = test_support::built_program("gw");
    Pushed pushed { std::unexpected(gateway::GatewayError::transport("not run")), {} };
    push_gw::Progress progress = [&pushed](std::uint64_t sent, std::uint64_t total) { pushed.progress.emplace_back(sent, total); };
    std::string const host = "m1";
    auto const target = ConnectTarget::socket(daemon.socket());
    std::function<bool()> const connected = [&] { return sink->count("gateway.connected") > 0; };
    auto const road = push_gw::road_of(manager, host);
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager->connect(host, target, sink);
        co_await eventually(connected, 20s);
        pushed.result = co_await push_gw::push_gw(road, host, gw, false, allow_downgrade, progress, signing);
        co_await manager->shutdown();
    });
    return pushed;
}

TEST(PushGwIntegration, TheUploadWayLeavesTheFileWithTheDaemon)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    Signer signer;
    ASSERT_TRUE(signer.ok());

    // The daemon runs this very version: nothing to do unless a downgrade is allowed.
    auto same = push_to(daemon, false, signer.signing());
    ASSERT_TRUE(same.result) << same.result.error().text();
    EXPECT_EQ((*same.result)["state"], "current");

    auto sent = push_to(daemon, true, signer.signing());
    ASSERT_TRUE(sent.result) << sent.result.error().text();
    EXPECT_EQ((*sent.result)["state"], "started");
    auto const kept = fs::path((*sent.result)["path"].get<std::string>());
    EXPECT_TRUE(read_file(kept) == read_file(test_support::built_program("gw"))) << kept;
    ASSERT_FALSE(sent.progress.empty());
    EXPECT_EQ(sent.progress.front().first, 0u);
    EXPECT_EQ(sent.progress.back().first, sent.progress.back().second);
    EXPECT_GT(sent.progress.size(), 2u) << "a gw of several megabytes travels in several pieces";

    // A build that carries no signature file, or whose key did not sign this gw, sends nothing.
    Signer stranger;
    ASSERT_TRUE(stranger.ok());
    auto unsigned_push = push_to(daemon, true, { signer.signing().pubkey, "" });
    EXPECT_EQ(unsigned_push.result, std::unexpected(gateway::GatewayError::transport(push_gw::UNSIGNED_GW)));
    auto foreign = push_to(daemon, true, { signer.signing().pubkey, stranger.signing().signature });
    ASSERT_FALSE(foreign.result);
    auto const* refusal = std::get_if<gateway::GatewayError::Transport>(&foreign.result.error().kind);
    ASSERT_TRUE(refusal) << foreign.result.error().text();
    EXPECT_TRUE(refusal->message.starts_with("signature check failed for " + test_support::built_program("gw").string() + ": it was made with key "))
        << refusal->message;
    EXPECT_TRUE(unsigned_push.progress.empty() && foreign.progress.empty());
}

TEST(PushGwIntegration, TheTerminalWayRunsItsLinesInARealShell)
{
    struct Case {
        char const* name;
        json self_update;
        std::function<void(gateway::RequestReply const&)> check;
        // The machine's PATH holds only the tools the typed lines need, without a user service
        // manager and without perl, so nothing can start the self-update.
        bool bare_path = false;
    };
    Case const cases[] = {
        { "a self-update that goes ahead", { { "artifact", { { "stdout", "gw self-update: replacing the daemon\n" } } } },
            [](gateway::RequestReply const& result) {
                ASSERT_TRUE(result) << result.error().text();
                EXPECT_EQ(*result, (json { { "state", "started" } }));
            } },
        { "a self-update that refuses",
            { { "artifact", { { "stdout", "checking\nrefused: a turn is running\n" }, { "exit_code", 1 } } } },
            [](gateway::RequestReply const& result) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(),
                    gateway::GatewayError::transport("gw self-update on that machine stopped:\nchecking\nrefused: a turn is running"));
            } },
        { "a machine that has nothing to start it with", { { "artifact", { { "stdout", "gw self-update: replacing the daemon\n" } } } },
            [](gateway::RequestReply const& result) {
                ASSERT_FALSE(result);
                auto const* failure = std::get_if<gateway::GatewayError::Transport>(&result.error().kind);
                ASSERT_TRUE(failure) << result.error().text();
                // The shell's own words, whatever line number it gives them.
                EXPECT_TRUE(failure->message.starts_with("gw self-update on that machine did not start (exit status 127):\n/bin/sh: "))
                    << failure->message;
                EXPECT_TRUE(failure->message.ends_with(": perl: not found")) << failure->message;
            },
            true },
    };
    Signer signer;
    ASSERT_TRUE(signer.ok());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const data_dir = dir.path() / "gw";
        // The daemon lacks the upload methods; the shell on its terminal finds the data directory,
        // and with it self-update.json, through GW_DATA_DIR, and makes its folder (which the push
        // leaves on the machine) in the test's own. Its HOME is the test's too, so the shell reads
        // none of the machine user's startup files, which can take seconds on a loaded machine.
        fs::create_directories(dir.path() / "tmp");
        fs::create_directories(dir.path() / "home");
        std::map<std::string, std::string> env { { "GW_DATA_DIR", data_dir.string() }, { "TMPDIR", (dir.path() / "tmp").string() },
            { "HOME", (dir.path() / "home").string() } };
        if (c.bare_path) {
            auto const bin = dir.path() / "bin";
            fs::create_directories(bin);
            for (auto const* tool : { "stty", "uname", "mktemp", "head", "base64", "gunzip", "gzip", "chmod", "rm", "sha256sum", "cut",
                     "tr", "sleep", "cat" }) {
                for (auto const* folder : { "/usr/bin", "/bin" }) {
                    if (fs::exists(fs::path(folder) / tool)) {
                        fs::create_symlink(fs::path(folder) / tool, bin / tool);
                        break;
                    }
                }
            }
            env["PATH"] = bin.string();
        }
        GwDaemon daemon(data_dir, { "--faults", R"({"errors":{"gateway.upload_begin":{"code":-32601,"message":"unknown method"}}})" }, env);
        ASSERT_TRUE(daemon.start());
        std::ofstream(data_dir / "self-update.json") << c.self_update.dump();

        auto pushed = push_to(daemon, false, signer.signing());
        c.check(pushed.result);
        ASSERT_FALSE(pushed.progress.empty());
        EXPECT_EQ(pushed.progress.back().first, pushed.progress.back().second);
    }
}

}

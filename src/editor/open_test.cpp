/*
 * Tests opening a folder in an editor at three levels: the judgement of a machine's SSH status
 * reply, the JSON form of the errors, and the whole command. The judgement is a plain function fed
 * from a table, so those rows need no connection. The command runs against a temporary home and a
 * PATH that starts with a temporary bin directory, where recorder scripts stand in for the
 * editors. Results are compared as text through shown, and the absence of ~/.ssh proves that no
 * SSH configuration was written.
 */
#include "editor/commands.hpp"

#include "editor/testing/env.hpp"
#include "gateway/manager.hpp"
#include "relay/relay.hpp"
#include "rt/testing/run.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using editor::EditorOpenError;
using editor::EditorOpenErrorKind;
using editor::OpenResult;
using editor::testing::calls_of;
using editor::testing::ScopedEnv;
using editor::testing::shown;
using editor::testing::TempDir;
using editor::testing::write_recorder;
using gateway::ConnectTarget;
using gateway::GatewayError;
using nlohmann::json;
using Kind = EditorOpenErrorKind;

// Only this relay is installed as configured; the other one is there to be unknown to the relay
// list.
constexpr char const CONFIGURED_RELAY[] = "https://relay.kest.example/";
constexpr char const FOREIGN_RELAY[] = "https://relay.elsewhere.example/";

// A target without a token is the case the table below calls a machine of the account; one with a
// token is paired directly.
ConnectTarget p2p(std::vector<std::string> relays, std::optional<std::string> token)
{
    gateway::P2pTarget target;
    target.relays = std::move(relays);
    target.token = std::move(token);
    return ConnectTarget(std::move(target));
}

// std::unexpect builds the error in place, so the result holds a failure and not a value.
OpenResult failure(Kind kind, std::string message) { return OpenResult(std::unexpect, EditorOpenError { kind, std::move(message) }); }

TEST(EditorOpenPreflight, Verdicts)
{
    // Has to come before the rows are judged: the sign-in message depends on which relays count as
    // configured.
    relay::install_configured_relays([] { return std::vector<std::string> { CONFIGURED_RELAY }; });
    struct Row {
        char const* name;
        gateway::RequestReply reply;
        // Matters when the reply is a "not connected" error: the target then decides whether
        // signing in is suggested.
        std::optional<ConnectTarget> target_after;
        bool signed_in;
        OpenResult expected;
    };
    // The fallback for replies that carry no usable reason.
    std::string const no_ssh = "SSH is not available on this machine";
    std::string const not_connected = "Studio isn't connected in Kestrane";
    auto const gone = std::unexpected(GatewayError::not_connected("p2p:s"));
    // Only the boolean true counts as available; the string "true" or a missing member does not. A
    // reason is used when it is a string, even an empty one. Both an unknown method and a blocked
    // version ask for an update of gw. The sign-in message needs a signed-out user and a
    // peer-to-peer target that either uses a configured relay or has no token: the configured
    // relay with "token" gives it when signed out, but "Studio isn't connected in Kestrane" when
    // signed in.
    Row const rows[] = {
        { "available", json { { "available", true } }, {}, false, {} },
        { "not available with a reason", json { { "available", false }, { "reason", "sshd is not running" } }, {}, true,
            failure(Kind::unavailable, "sshd is not running") },
        { "an empty reason is used as it is", json { { "available", false }, { "reason", "" } }, {}, true,
            failure(Kind::unavailable, "") },
        { "available as a string", json { { "available", "true" } }, {}, true, failure(Kind::unavailable, no_ssh) },
        { "no available member", json::object(), {}, true, failure(Kind::unavailable, no_ssh) },
        { "a reason that is no text", json { { "available", 1 }, { "reason", 7 } }, {}, true, failure(Kind::unavailable, no_ssh) },
        { "not an object", json::array({ true }), {}, true, failure(Kind::unavailable, no_ssh) },
        { "null", json(), {}, true, failure(Kind::unavailable, no_ssh) },
        { "unknown method", std::unexpected(GatewayError::rpc(-32601, "method not found")), {}, true,
            failure(Kind::update_gw, "Update gw on Studio (Options \u203a Machines)") },
        { "blocked version", std::unexpected(GatewayError::incompatible("0.1.0", "0.3.0")), {}, true,
            failure(Kind::update_gw, "Update gw on Studio (Options \u203a Machines)") },
        { "another gateway error", std::unexpected(GatewayError::rpc(-32000, "boom")), {}, true,
            failure(Kind::unavailable, "gateway error -32000: boom") },
        { "timeout", std::unexpected(GatewayError::timeout("p2p:s", 8000)), {}, true,
            failure(Kind::unavailable, GatewayError::timeout("p2p:s", 8000).text()) },
        { "transport", std::unexpected(GatewayError::transport("connection lost")), {}, true,
            failure(Kind::unavailable, "transport error: connection lost") },
        { "not connected, no target, signed out", gone, {}, false, failure(Kind::unavailable, not_connected) },
        { "not connected, no target, signed in", gone, {}, true, failure(Kind::unavailable, not_connected) },
        { "configured relay, signed out", gone, p2p({ CONFIGURED_RELAY }, "token"), false,
            failure(Kind::unavailable, relay::SIGN_IN_TO_REACH) },
        { "configured relay, signed in", gone, p2p({ CONFIGURED_RELAY }, "token"), true,
            failure(Kind::unavailable, not_connected) },
        { "machine of the account, signed out", gone, p2p({ FOREIGN_RELAY }, std::nullopt), false,
            failure(Kind::unavailable, relay::SIGN_IN_TO_REACH) },
        { "paired on foreign relays, signed out", gone, p2p({ FOREIGN_RELAY }, "token"), false,
            failure(Kind::unavailable, not_connected) },
        { "a socket target, signed out", gone, ConnectTarget::socket("/tmp/gw.sock"), false,
            failure(Kind::unavailable, not_connected) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shown(editor::judge_ssh_status(row.reply, row.target_after, row.signed_in, "Studio")), shown(row.expected));
    }
}

TEST(EditorOpenPreflight, ErrorJson)
{
    // The default JSON object keeps its keys sorted, so "kind" comes before "message" however the
    // object was filled.
    EXPECT_EQ(json(EditorOpenError { Kind::needs_ssh_config, "Adds Kestrane hosts to ~/.ssh/config" }).dump(),
        R"({"kind":"needs_ssh_config","message":"Adds Kestrane hosts to ~/.ssh/config"})");
    // The kind strings are spelled out here rather than taken from the enum, so renaming one on
    // the way to JSON fails this test.
    EXPECT_EQ(json(EditorOpenError { Kind::update_gw, "u" }).dump(), R"({"kind":"update_gw","message":"u"})");
    EXPECT_EQ(json(EditorOpenError { Kind::not_installed, "n" }).dump(), R"({"kind":"not_installed","message":"n"})");
    EXPECT_EQ(json(EditorOpenError { Kind::unavailable, "a" }).dump(), R"({"kind":"unavailable","message":"a"})");
    EXPECT_EQ(json(EditorOpenError { Kind::failed, "f" }).dump(), R"({"kind":"failed","message":"f"})");
}

// The command up to the point where a machine's gateway would be asked, with a gateway client
// that knows no host.
class EditorOpenCommand : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the directory exists before the
    // variables that name it are set, and they are restored before it is removed.
    TempDir home;
    ScopedEnv home_env { "HOME", home.path().string() };
    fs::path bin = home.path() / "bin";
    // The temporary directory comes first, so a recorder in it wins over an installed editor of
    // the same name; the system directories serve the commands the scripts call.
    ScopedEnv path_env { "PATH", bin.string() + ":/usr/bin:/bin" };
    ScopedEnv proxy_env { "GW_SSH_PROXY_BIN", "/opt/kest/gw" };
    // Declared before the gateway manager, which takes its executor and therefore must be
    // destroyed first.
    asio::io_context io;
    std::shared_ptr<gateway::GatewayManager> gateways = std::make_shared<gateway::GatewayManager>(io.get_executor());
    std::shared_ptr<editor::EditorState> state = std::make_shared<editor::EditorState>();

    // Runs the command to its end before returning, which is why the lambda may capture the
    // parameters by reference.
    OpenResult open(std::string editor_id, std::string host_id, std::string path)
    {
        return rt::testing::run(io, [&] { return editor::editor_open(gateways, state, editor_id, host_id, path); }, 60s);
    }
};

TEST_F(EditorOpenCommand, EarlyFailures)
{
    // Only this host has a name; "p2p:other" is left out so that its message falls back to the id.
    state->set_machines({ { "p2p:s", "studio" } });
    struct Row {
        char const* name;
        char const* editor;
        char const* host_id;
        bool programs;
        OpenResult expected;
    };
    // The rows also fix the order of the checks: editor id, then program, then machine. "Zed" with
    // no program installed is reported as unknown, and "vscode" for an unreachable machine without
    // its program as not installed.
    Row const rows[] = {
        { "unknown editor first", "Zed", "p2p:s", false, failure(Kind::failed, "Unknown editor Zed") },
        { "a program name is no editor id", "code", "local", true, failure(Kind::failed, "Unknown editor code") },
        { "no program, this computer", "zed", "local", false, failure(Kind::not_installed, "Zed isn't installed") },
        { "no program, a machine", "vscode", "p2p:s", false, failure(Kind::not_installed, "VS Code isn't installed") },
        { "a machine the gateway client does not know", "zed", "p2p:s", true,
            failure(Kind::unavailable, "studio isn't connected in Kestrane") },
        { "shown by its host id when the list has no name", "cursor", "p2p:other", true,
            failure(Kind::unavailable, "p2p:other isn't connected in Kestrane") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty directory, so recorders of an earlier row cannot make an
        // editor look installed.
        fs::remove_all(bin);
        fs::create_directories(bin);
        if (row.programs) {
            write_recorder(bin / "zed");
            write_recorder(bin / "code");
            write_recorder(bin / "cursor");
        }
        EXPECT_EQ(shown(open(row.editor, row.host_id, "/srv/app")), shown(row.expected));
        // No row may get as far as starting a program, even when one is there to start.
        EXPECT_EQ(calls_of(bin / "zed"), "");
    }
    // The failures come before any change to the SSH configuration, so the directory is not even
    // created.
    EXPECT_FALSE(fs::exists(home.path() / ".ssh"));
}

TEST_F(EditorOpenCommand, ThisComputerRunsTheProgramOnThePath)
{
    struct Row {
        char const* editor;
        char const* program;
        char const* path;
        char const* argument;
    };
    // A path that starts with a dash would be read as an option by the editor, so
    // "--install-extension=x" is passed as "./--install-extension=x". Other paths, relative ones
    // included, are passed unchanged.
    Row const rows[] = {
        { "zed", "zed", "/home/me/my project", "/home/me/my project\n" },
        { "vscode", "code", "relative/dir", "relative/dir\n" },
        { "cursor", "cursor", "--install-extension=x", "./--install-extension=x\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.editor);
        fs::remove_all(bin);
        write_recorder(bin / row.program);
        EXPECT_EQ(shown(open(row.editor, "local", row.path)), shown(OpenResult()));
        // No polling is needed here: the launch waits for the program to end, and the recorder
        // ends at once after writing its line.
        EXPECT_EQ(calls_of(bin / row.program), row.argument);
    }
    // No SSH check and no SSH configuration for this computer.
    EXPECT_FALSE(fs::exists(home.path() / ".ssh"));

    // A program that starts and then fails reports through its own stderr text, under the kind
    // "failed" rather than "not_installed".
    write_recorder(bin / "zed", "echo 'zed: no such workspace' >&2\nexit 1\n");
    EXPECT_EQ(shown(open("zed", "local", "/x")), shown(failure(Kind::failed, "zed: no such workspace")));
}

}

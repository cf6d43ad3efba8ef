// The page's editor commands: the machine list, the state of the SSH configuration, installing and
// removing it, the list of editors, and opening a folder of a machine in one of them.
//
//   co_await editor::editor_set_machines(state, machines);   // rewrites ~/.ssh/kestrane_config
//   auto opened = co_await editor::editor_open(gateways, state, "zed", "p2p:...", "/srv/app");
//
// Every body runs as a task on the asynchronous run time; file work goes to the blocking pool.
#pragma once

#include "editor/editor.hpp"
#include "gateway/messages.hpp"
#include "gateway/target.hpp"
#include "lib/commands.hpp"
#include "lib/commands_types.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gateway {
class GatewayManager;
}

namespace editor {

// The failure of the configuration commands: {"message"}.
struct EditorError {
    std::string message;
    friend bool operator==(EditorError const&, EditorError const&) = default;
};
void to_json(nlohmann::json& out, EditorError const& error);

enum class EditorOpenErrorKind {
    needs_ssh_config, // the Include line is not in force
    update_gw,        // the machine's gateway is too old for this
    unavailable,      // the machine cannot be reached or has no SSH
    not_installed,    // the editor's program is not on this computer
    failed,           // anything else
};

// The failure of `editor_open`: {"kind", "message"}.
struct EditorOpenError {
    EditorOpenErrorKind kind;
    std::string message;
    friend bool operator==(EditorOpenError const&, EditorOpenError const&) = default;
};
void to_json(nlohmann::json& out, EditorOpenError const& error);

using OpenResult = std::expected<void, EditorOpenError>;

// The verdict on the answer to "ssh.status". For not_connected the caller gives the host's target
// as it stands after the failure (`target_after`), whether the account is signed in, and
// `display` names the machine in the messages.
OpenResult judge_ssh_status(gateway::RequestReply const& reply, std::optional<gateway::ConnectTarget> const& target_after,
    bool signed_in, std::string const& display);

// Asks the machine's gateway whether it takes SSH sessions; the failure to show when not.
asio::awaitable<OpenResult> preflight(gateway::GatewayManager& gateways, std::string const& host_id, std::string const& display);

// A path for an editor's command line that it cannot take for an option: one starting with "-"
// gets "./" before it, which names the same file.
std::string as_argument(std::string path);

asio::awaitable<lib::JsonText> editor_list();
asio::awaitable<OpenResult> editor_open(std::shared_ptr<gateway::GatewayManager> gateways,
    std::shared_ptr<EditorState> state, std::string editor, std::string host_id, std::string path);
asio::awaitable<std::expected<void, EditorError>> editor_set_machines(std::shared_ptr<EditorState> state,
    std::vector<lib::NetMachine> machines);
asio::awaitable<lib::JsonText> editor_ssh_status();
asio::awaitable<std::expected<void, EditorError>> editor_ssh_install(std::shared_ptr<EditorState> state);
asio::awaitable<std::expected<void, EditorError>> editor_ssh_uninstall();

}

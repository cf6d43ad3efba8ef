// Bodies of the commands whose subsystems are not built yet. Each takes exactly what its row of the
// command table takes, in that order, and answers one refusal sentence; none pretends to succeed.
// When a subsystem brings its body, its row points at that body and its line here goes.
#pragma once

#include "account/account.hpp"
#include "editor/editor.hpp"
#include "events/gw_events.hpp"
#include "gateway/manager.hpp"
#include "lib/commands.hpp"
#include "lib/commands_types.hpp"
#include "preview/preview.hpp"
#include "terminal/terminal.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lib::unbuilt {

// The answer of every body below.
inline constexpr char const NOT_AVAILABLE[] = "This is not available in this build yet.";

using Refusal = std::expected<nlohmann::json, std::string>;
using Later = asio::awaitable<Refusal>;

using Account = std::shared_ptr<account::AccountManager>;
using Gateways = std::shared_ptr<gateway::GatewayManager>;
using Events = std::shared_ptr<events::GwEvents>;
using Terminals = std::shared_ptr<terminal::TerminalManager>;
using Editors = std::shared_ptr<editor::EditorState>;
using Preview = std::shared_ptr<preview::PreviewState>;
using Text = std::string;
using OptText = std::optional<std::string>;

// Gateway installation and updates.
Later gateway_push_gw(shell::AppHandle app, Gateways manager, Text host_id, bool when_idle,
    std::optional<bool> allow_downgrade);

// Session streams.

// Editor bridge and preview.
Later editor_list();
Later editor_open(Gateways gateways, Editors state, Text editor, Text host_id, Text path);
Later editor_set_machines(Editors state, std::vector<NetMachine> machines);
Later editor_ssh_install(Editors state);
Later editor_ssh_status();
Later editor_ssh_uninstall();
Later preview_capture();
Refusal preview_close(shell::AppHandle app, Preview state);
Refusal preview_navigate(shell::AppHandle app, Text action);
Later preview_open(shell::AppHandle app, Text url, Rect rect);
Refusal preview_pick(shell::AppHandle app, Preview state, bool on);
Refusal preview_set_bounds(shell::AppHandle app, Rect rect);

// Integrations.
Later linear_connect(Text key);
Later linear_disconnect();
Later linear_issue(Text key);
Later linear_issues(OptText query, bool mine, std::optional<uint32_t> limit);
Later linear_status();
Later push_account_register(shell::AppHandle app, Text device_id, Text platform, Text device_token, bool sandbox,
    Text device_pubkey, Text label);
Later push_account_unregister(shell::AppHandle app, Text device_id);
Later push_grant(shell::AppHandle app, Text platform, Text device_token, bool sandbox);
Later push_register_device();
Later push_take_launch_tap();
Later slack_connect(Text token);
Later slack_disconnect(std::optional<TokenKind> kind);
Later slack_notify(Text text);
Later slack_share(Gateways manager, Text host_id, OptText machine);
Later slack_status();
Later slack_thread(Text url);
Later voice_transcribe(shell::AppHandle app, RawCall recording);
Later voice_usage(shell::AppHandle app);

}

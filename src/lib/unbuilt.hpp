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
#include "ports/ports.hpp"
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
using Ports = std::shared_ptr<ports::PortForwards>;
using Preview = std::shared_ptr<preview::PreviewState>;
using Text = std::string;
using OptText = std::optional<std::string>;

// Port forwarding.
Later ports_claim(Ports ports, uint16_t port, int32_t pid);
Later ports_close(Ports ports, Text id);
Later ports_holders(Ports ports, std::vector<uint16_t> local_ports);
Later ports_list(Ports ports);
Later ports_open(Ports ports, Text host_id, uint16_t remote, uint16_t local, bool fallback);
Later ports_set_machines(Ports ports, std::vector<NetMachine> machines);

// Account and site configuration.
Later account_refresh(Account manager);
Later account_sign_in_begin(Account manager);
Refusal account_sign_in_cancel(shell::AppHandle app, Account manager);
Later account_sign_out(Account manager);
Refusal account_status(Account manager);
Refusal backend_config();
Later backend_config_set(shell::AppHandle app, OptText site_origin, OptText relay_url);

// Machine directory.
Later account_link_host(shell::AppHandle app, Text host_id);
Later account_machine_approve(shell::AppHandle app, Text code);
Later account_machine_remove(shell::AppHandle app, Text id);
Later account_machines(shell::AppHandle app);
Later collab_link(Gateways manager, Text host_a, Text host_b, bool on);

// Gateway installation and updates.
Later gateway_push_gw(shell::AppHandle app, Gateways manager, Text host_id, bool when_idle,
    std::optional<bool> allow_downgrade);
Later host_install(Account account, Text alias);
Later update_local_gateway();

// Session streams.
Later history_clear();
Later history_forget(Text host_id, Text session_id);
Later history_read(Text host_id, Text session_id);
Later history_set_enabled(bool enabled);
Later history_status();
Later terminal_close(Terminals terminals, uint64_t id);
Later terminal_end(Terminals terminals, uint64_t id);
Later terminal_open(shell::AppHandle app, Gateways gateways, Terminals terminals, Text host_id, uint16_t cols,
    uint16_t rows, shell::Channel on_output, OptText page, OptText chat, OptText cwd);
Later terminal_resize(Terminals terminals, uint64_t id, uint16_t cols, uint16_t rows);
Later terminal_write(Terminals terminals, uint64_t id, Text data);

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

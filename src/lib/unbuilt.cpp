#include "lib/unbuilt.hpp"

namespace lib::unbuilt {

namespace {

Refusal refuse() { return std::unexpected(std::string(NOT_AVAILABLE)); }

}

Later ports_claim(Ports, uint16_t, int32_t) { co_return refuse(); }
Later ports_close(Ports, Text) { co_return refuse(); }
Later ports_holders(Ports, std::vector<uint16_t>) { co_return refuse(); }
Later ports_list(Ports) { co_return refuse(); }
Later ports_open(Ports, Text, uint16_t, uint16_t, bool) { co_return refuse(); }
Later ports_set_machines(Ports, std::vector<NetMachine>) { co_return refuse(); }
Later account_refresh(Account) { co_return refuse(); }
Later account_sign_in_begin(Account) { co_return refuse(); }
Refusal account_sign_in_cancel(shell::AppHandle, Account) { return refuse(); }
Later account_sign_out(Account) { co_return refuse(); }
Refusal account_status(Account) { return refuse(); }
Refusal backend_config() { return refuse(); }
Later backend_config_set(shell::AppHandle, OptText, OptText) { co_return refuse(); }
Later account_link_host(shell::AppHandle, Text) { co_return refuse(); }
Later account_machine_approve(shell::AppHandle, Text) { co_return refuse(); }
Later account_machine_remove(shell::AppHandle, Text) { co_return refuse(); }
Later account_machines(shell::AppHandle) { co_return refuse(); }
Later collab_link(Gateways, Text, Text, bool) { co_return refuse(); }
Later gateway_push_gw(shell::AppHandle, Gateways, Text, bool, std::optional<bool>) { co_return refuse(); }
Later host_install(Account, Text) { co_return refuse(); }
Later update_local_gateway() { co_return refuse(); }
Later history_clear() { co_return refuse(); }
Later history_forget(Text, Text) { co_return refuse(); }
Later history_read(Text, Text) { co_return refuse(); }
Later history_set_enabled(bool) { co_return refuse(); }
Later history_status() { co_return refuse(); }
Later terminal_close(Terminals, uint64_t) { co_return refuse(); }
Later terminal_end(Terminals, uint64_t) { co_return refuse(); }
Later terminal_open(shell::AppHandle, Gateways, Terminals, Text, uint16_t, uint16_t, shell::Channel, OptText, OptText,
    OptText) { co_return refuse(); }
Later terminal_resize(Terminals, uint64_t, uint16_t, uint16_t) { co_return refuse(); }
Later terminal_write(Terminals, uint64_t, Text) { co_return refuse(); }
Later editor_list() { co_return refuse(); }
Later editor_open(Gateways, Editors, Text, Text, Text) { co_return refuse(); }
Later editor_set_machines(Editors, std::vector<NetMachine>) { co_return refuse(); }
Later editor_ssh_install(Editors) { co_return refuse(); }
Later editor_ssh_status() { co_return refuse(); }
Later editor_ssh_uninstall() { co_return refuse(); }
Later preview_capture() { co_return refuse(); }
Refusal preview_close(shell::AppHandle, Preview) { return refuse(); }
Refusal preview_navigate(shell::AppHandle, Text) { return refuse(); }
Later preview_open(shell::AppHandle, Text, Rect) { co_return refuse(); }
Refusal preview_pick(shell::AppHandle, Preview, bool) { return refuse(); }
Refusal preview_set_bounds(shell::AppHandle, Rect) { return refuse(); }
Later linear_connect(Text) { co_return refuse(); }
Later linear_disconnect() { co_return refuse(); }
Later linear_issue(Text) { co_return refuse(); }
Later linear_issues(OptText, bool, std::optional<uint32_t>) { co_return refuse(); }
Later linear_status() { co_return refuse(); }
Later push_account_register(shell::AppHandle, Text, Text, Text, bool, Text, Text) { co_return refuse(); }
Later push_account_unregister(shell::AppHandle, Text) { co_return refuse(); }
Later push_grant(shell::AppHandle, Text, Text, bool) { co_return refuse(); }
Later push_register_device() { co_return refuse(); }
Later push_take_launch_tap() { co_return refuse(); }
Later slack_connect(Text) { co_return refuse(); }
Later slack_disconnect(std::optional<TokenKind>) { co_return refuse(); }
Later slack_notify(Text) { co_return refuse(); }
Later slack_share(Gateways, Text, OptText) { co_return refuse(); }
Later slack_status() { co_return refuse(); }
Later slack_thread(Text) { co_return refuse(); }
Later voice_transcribe(shell::AppHandle, RawCall) { co_return refuse(); }
Later voice_usage(shell::AppHandle) { co_return refuse(); }

}

#include "lib/unbuilt.hpp"

namespace lib::unbuilt {

namespace {

Refusal refuse() { return std::unexpected(std::string(NOT_AVAILABLE)); }

}

Later gateway_push_gw(shell::AppHandle, Gateways, Text, bool, std::optional<bool>) { co_return refuse(); }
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

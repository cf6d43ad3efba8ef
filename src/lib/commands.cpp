/*
 * Finds the body for a command name and hands the call to it. Each row of one compile-time table
 * ties a name to an adapter and a mode; two tables derived from it serve the lookup and the list
 * of names, and static checks stop the build when a name repeats or the counts drift. Both entry
 * points look up the row and run its adapter, but dispatch is given the registry and executor,
 * while command_handler gets them from the application and the run time. The tables are constants,
 * so they need no setup before the first call.
 */
#include "lib/commands.hpp"

#include "account/commands.hpp"
#include "backend/commands.hpp"
#include "collab_link/collab_link.hpp"
#include "editor/commands.hpp"
#include "history/commands.hpp"
#include "hosts/connect.hpp"
#include "hosts/host_list.hpp"
#include "hosts/install.hpp"
#include "lib/commands_adapter.hpp"
#include "lib/commands_builtin.hpp"
#include "lib/commands_gateway.hpp"
#include "lib/commands_types.hpp"
#include "linear/issues.hpp"
#include "linear/linear.hpp"
#include "machines/account_machines.hpp"
#include "machines/connect.hpp"
#include "machines/link.hpp"
#include "pairings/commands.hpp"
#include "platform/app_icon/app_icon.hpp"
#include "platform/unix/bootstrap/bootstrap.hpp"
#include "ports/commands.hpp"
#include "push/push.hpp"
#include "push_gw/push_gw.hpp"
#include "rt/runtime.hpp"
#include "slack/slack.hpp"
#include "telemetry/commands.hpp"
#include "update_report/update_report.hpp"
#include "voice/voice.hpp"

#include <algorithm>
#include <array>

namespace lib {

namespace {

using namespace commands;
using account::AccountManager;
using editor::EditorState;
using events::GwEvents;
using gateway::GatewayManager;
using platform::app_icon::AppIconState;
using ports::PortForwards;
using preview::PreviewState;
using terminal::TerminalManager;
using update_report::LastUpdateFailure;
using Text = std::string;
using Ports = std::vector<uint16_t>;
using Machines = std::vector<NetMachine>;
using TerminalId = uint64_t;

// One row per command: what it takes, in the order it is taken (the application handle, then the
// shared objects, then the page's arguments), and its body. Mode and body are the row's to change.
constexpr Row ROWS[] = {
    // Desktop shell.
    async<"set_app_icon", platform::app_icon::set_app_icon, App, Arg<"state", AppIconState>>(),
    sync<"telemetry_report_error", telemetry::telemetry_report_error, Arg<"name", Text>, Arg<"message", Text>,
        Opt<"stack", Text>, Arg<"handled", bool>>(),
    sync<"telemetry_set", telemetry::telemetry_set, Opt<"crashReports", bool>, Opt<"usage", bool>>(),
    sync<"telemetry_status", telemetry::telemetry_status>(),

    // Gateway client.
    async<"gw_connect_p2p", machines::gw_connect_p2p, App, Shared<"manager", GatewayManager>, Arg<"hostId", Text>>(),
    async<"gw_events_register", gateway_bodies::gw_events_register, App, Shared<"events", GwEvents>,
        Shared<"gateways", GatewayManager>, Shared<"terminals", TerminalManager>, ChannelOf<"channel">,
        Arg<"page", Text>>(),
    async_on<"gw_request", gateway_bodies::gw_request, OnExecutorOf<GatewayManager>, Shared<"manager", GatewayManager>,
        Arg<"hostId", Text>, Arg<"method", Text>, Arg<"params", nlohmann::json>, Opt<"page", Text>>(),

    // Peer-to-peer transport and port forwarding.
    async<"ports_claim", ports::ports_claim, Shared<"ports", PortForwards>, Arg<"port", uint16_t>,
        Arg<"pid", int32_t>>(),
    async<"ports_close", ports::ports_close, Shared<"ports", PortForwards>, Arg<"id", Text>>(),
    async<"ports_holders", ports::ports_holders, Shared<"ports", PortForwards>, Arg<"localPorts", Ports>>(),
    async<"ports_list", ports::ports_list, Shared<"ports", PortForwards>>(),
    async<"ports_open", ports::ports_open, Shared<"ports", PortForwards>, Arg<"hostId", Text>,
        Arg<"remote", uint16_t>, Arg<"local", uint16_t>, Arg<"fallback", bool>>(),
    async<"ports_set_machines", ports::ports_set_machines, Shared<"ports", PortForwards>,
        Arg<"machines", Machines>>(),

    // Account and site configuration.
    async<"account_refresh", account::account_refresh, Shared<"manager", AccountManager>>(),
    async<"account_sign_in_begin", account::account_sign_in_begin, Shared<"manager", AccountManager>>(),
    sync<"account_sign_in_cancel", account::account_sign_in_cancel, App, Shared<"manager", AccountManager>>(),
    async<"account_sign_out", account::account_sign_out, Shared<"manager", AccountManager>>(),
    sync<"account_status", account::account_status, Shared<"manager", AccountManager>>(),
    sync<"backend_config", backend::backend_config>(),
    async<"backend_config_set", backend::backend_config_set, App, Opt<"siteOrigin", Text>, Opt<"relayUrl", Text>>(),

    // Machine directory.
    async<"account_link_host", machines::account_link_host, App, Arg<"hostId", Text>>(),
    async<"account_machine_approve", machines::account_machine_approve, App, Arg<"code", Text>>(),
    async<"account_machine_remove", machines::account_machine_remove, App, Arg<"id", Text>>(),
    async<"account_machines", machines::account_machines, App>(),
    async<"collab_link", collab_link::collab_link, Shared<"manager", GatewayManager>, Arg<"hostA", Text>,
        Arg<"hostB", Text>, Arg<"on", bool>>(),
    async<"host_connect", hosts::host_connect, App, Shared<"gwManager", GatewayManager>, Arg<"hostId", Text>>(),
    async<"host_forget", pairings::host_forget, Shared<"manager", GatewayManager>,
        Shared<"terminals", TerminalManager>, Arg<"hostId", Text>>(),
    sync<"host_list", hosts::host_list>(),
    async<"pairing_save", pairings::pairing_save, Shared<"account", AccountManager>, Arg<"hostId", Text>,
        Arg<"pairing", Text>>(),

    // Gateway installation and updates.
    async<"gateway_push_gw", push_gw::gateway_push_gw, App, Shared<"manager", GatewayManager>, Arg<"hostId", Text>,
        Arg<"whenIdle", bool>, Opt<"allowDowngrade", bool>>(),
    async<"host_install", hosts::host_install, Shared<"account", AccountManager>, Arg<"alias", Text>>(),
    sync<"last_gateway_update_failure", builtin::last_gateway_update_failure, Shared<"last", LastUpdateFailure>>(),
    async<"local_gateway_install_command", platform::unix::local_gateway_install_command>(),
    async<"update_local_gateway", platform::unix::update_local_gateway>(),

    // Session streams.
    async<"history_clear", history::history_clear>(),
    async<"history_forget", history::history_forget, Arg<"hostId", Text>, Arg<"sessionId", Text>>(),
    async<"history_read", history::history_read, Arg<"hostId", Text>, Arg<"sessionId", Text>>(),
    async<"history_set_enabled", history::history_set_enabled, Arg<"enabled", bool>>(),
    async<"history_status", history::history_status>(),
    async<"terminal_close", terminal::terminal_close, Shared<"terminals", TerminalManager>, Arg<"id", TerminalId>>(),
    async<"terminal_end", terminal::terminal_end, Shared<"terminals", TerminalManager>, Arg<"id", TerminalId>>(),
    async<"terminal_open", terminal::terminal_open, App, Shared<"gateways", GatewayManager>,
        Shared<"terminals", TerminalManager>, Arg<"hostId", Text>, Arg<"cols", uint16_t>, Arg<"rows", uint16_t>,
        ChannelOf<"onOutput">, Opt<"page", Text>, Opt<"chat", Text>, Opt<"cwd", Text>>(),
    async<"terminal_resize", terminal::terminal_resize, Shared<"terminals", TerminalManager>, Arg<"id", TerminalId>,
        Arg<"cols", uint16_t>, Arg<"rows", uint16_t>>(),
    async<"terminal_write", terminal::terminal_write, Shared<"terminals", TerminalManager>, Arg<"id", TerminalId>,
        Arg<"data", Text>>(),

    // Editor bridge and preview.
    async<"editor_list", editor::editor_list>(),
    async<"editor_open", editor::editor_open, Shared<"gateways", GatewayManager>, Shared<"state", EditorState>,
        Arg<"editor", Text>, Arg<"hostId", Text>, Arg<"path", Text>>(),
    async<"editor_set_machines", editor::editor_set_machines, Shared<"state", EditorState>,
        Arg<"machines", Machines>>(),
    async<"editor_ssh_install", editor::editor_ssh_install, Shared<"state", EditorState>>(),
    async<"editor_ssh_status", editor::editor_ssh_status>(),
    async<"editor_ssh_uninstall", editor::editor_ssh_uninstall>(),
    async<"preview_capture", preview::preview_capture, App>(),
    sync<"preview_close", preview::preview_close, App, Shared<"state", PreviewState>>(),
    sync<"preview_navigate", preview::preview_navigate, App, Arg<"action", Text>>(),
    async<"preview_open", preview::preview_open, App, Arg<"url", Text>, Arg<"rect", Rect>>(),
    sync<"preview_pick", preview::preview_pick, App, Shared<"state", PreviewState>, Arg<"on", bool>>(),
    sync<"preview_set_bounds", preview::preview_set_bounds, App, Arg<"rect", Rect>>(),

    // Integrations.
    async<"linear_connect", linear::linear_connect, Arg<"key", Text>>(),
    async<"linear_disconnect", linear::linear_disconnect>(),
    async<"linear_issue", linear::linear_issue, Arg<"key", Text>>(),
    async<"linear_issues", linear::linear_issues, Opt<"query", Text>, Arg<"mine", bool>, Opt<"limit", uint32_t>>(),
    async<"linear_status", linear::linear_status>(),
    async<"macos_notification_permission", builtin::macos_notification_permission>(),
    async<"macos_request_notification_permission", builtin::macos_request_notification_permission>(),
    async<"macos_send_notification", builtin::macos_send_notification, Arg<"options", NotificationOptions>>(),
    async<"push_account_register", push::push_account_register, App, Arg<"deviceId", Text>, Arg<"platform", Text>,
        Arg<"deviceToken", Text>, Arg<"sandbox", bool>, Arg<"devicePubkey", Text>, Arg<"label", Text>>(),
    async<"push_account_unregister", push::push_account_unregister, App, Arg<"deviceId", Text>>(),
    async<"push_grant", push::push_grant, App, Arg<"platform", Text>, Arg<"deviceToken", Text>,
        Arg<"sandbox", bool>>(),
    async<"push_register_device", push::push_register_device, App>(),
    async<"push_take_launch_tap", push::push_take_launch_tap, App>(),
    async<"slack_connect", slack::slack_connect, Arg<"token", Text>>(),
    async<"slack_disconnect",
        [](std::optional<TokenKind> kind) {
            // The TokenKind taken from the page and the one in slack are separate types, so the
            // value is mapped by hand. A missing or null kind leaves dropped empty, user becomes
            // user, and anything else becomes bot; a further enumerator would land on bot as well
            // unless it gets a case here.
            std::optional<slack::TokenKind> dropped;
            if (kind)
                dropped = *kind == TokenKind::user ? slack::TokenKind::user : slack::TokenKind::bot;
            // The empty case is passed on as it is, so what no kind means is left to
            // slack_disconnect.
            return slack::slack_disconnect(dropped);
        },
        Opt<"kind", TokenKind>>(),
    async<"slack_notify", slack::slack_notify, Arg<"text", Text>>(),
    async<"slack_share", slack::slack_share, Shared<"manager", GatewayManager>, Arg<"hostId", Text>,
        Opt<"machine", Text>>(),
    async<"slack_status", slack::slack_status>(),
    async<"slack_thread", slack::slack_thread, Arg<"url", Text>>(),
    async<"voice_transcribe", voice::voice_transcribe, App, Raw>(),
    async<"voice_usage", voice::voice_usage, App>(),
};

// The rows in ascending byte order of their names, for an exact lookup that allocates nothing.
constexpr auto SORTED = [] {
    // Sized from the table, so a new row needs no change here.
    std::array<Row, std::size(ROWS)> rows {};
    // A copy is sorted while ROWS keeps its grouping by subject, so a row can be added to
    // whichever group it belongs to.
    std::ranges::copy(ROWS, rows.begin());
    // An underscore sorts before the lower-case letters, so account_machine_remove comes ahead of
    // account_machines. The search in find uses the same default comparison on the same member;
    // changing one without the other would make it miss rows.
    std::ranges::sort(rows, {}, &Row::name);
    return rows;
}();

// The names alone, kept as a table of their own so that command_names can return a view without
// building anything.
constexpr auto NAMES = [] {
    std::array<std::string_view, SORTED.size()> names {};
    // Entry i is the name of SORTED[i], so the names come out in ascending order too.
    std::ranges::transform(SORTED, names.begin(), &Row::name);
    return names;
}();

// Sorting puts equal names next to each other, so comparing neighbours is enough to find a repeat
// anywhere in the table. The loop starts at 1 because each step looks back one row.
constexpr bool names_unique()
{
    for (size_t i = 1; i < SORTED.size(); ++i)
        if (SORTED[i - 1].name == SORTED[i].name)
            return false;
    return true;
}

// With a repeated name, lower_bound would stop at the first of the equal rows and the other could
// never be reached.
static_assert(names_unique(), "a command name appears twice in the table");
// Adding or removing a row means changing this number, and the one in its message, in the same
// edit.
static_assert(SORTED.size() == 77, "the page knows 77 application commands");
// Switching a row between sync and async moves this number while the total above stays the same.
static_assert(std::ranges::count(ROWS, Mode::sync, &Row::mode) == 12, "12 commands run on the calling thread");

// Gives the row for an exact name, or nullptr. The pointer leads into a constant table, so it
// stays good for the life of the program and does not depend on the call the name came from. With
// 77 rows the search takes about seven comparisons.
Row const* find(std::string_view name)
{
    // This gives the first row whose name is not less than the one asked for, which need not be a
    // match: "terminal" lands on terminal_close.
    auto it = std::ranges::lower_bound(SORTED, name, {}, &Row::name);
    // The end test has to come first, as a name beyond the last row, such as "zoom", leaves
    // nothing to dereference. An empty name lands on the first row and fails the comparison.
    if (it == SORTED.end() || it->name != name)
        return nullptr;
    return &*it;
}

}

// Returns false for an unknown name without moving from the call, so the caller still has it and
// can deal with it in another way. For a known name the result is whatever the adapter returns.
bool dispatch(shell::Call&& call, shell::Registry const& registry, asio::any_io_executor const& executor)
{
    auto const* row = find(call.name);
    if (!row)
        return false;
    // The call is handed over in this statement, so anything needed from it, such as its name, has
    // to be read before.
    return row->adapter(std::move(call), registry, executor);
}

// Does the work of dispatch for a caller that has just the call. It looks the name up itself,
// since going through dispatch would mean fetching the registry and executor before the name is
// known to exist.
bool command_handler(shell::Call&& call)
{
    // Only a known name needs the registry or the run time, so an unknown one makes neither.
    auto const* row = find(call.name);
    // As in dispatch, the call is left with the caller here.
    if (!row)
        return false;
    // The registry belongs to the application core, which the call (and so its task) holds.
    auto const& registry = call.app().registry();
    // The registry was bound in a statement of its own because C++ leaves the order of arguments
    // open: read from the call beside std::move(call), it could be fetched after the move.
    return row->adapter(std::move(call), registry, rt::executor());
}

// The view follows the sorted order, not the grouping of the table. It points at constant data, so
// it stays valid after the return and can be read from several threads without a lock.
std::span<std::string_view const> command_names() { return NAMES; }

}

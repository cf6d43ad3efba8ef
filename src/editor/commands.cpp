/*
 * Carries out the page's editor commands as coroutines and pushes file access and program lookup
 * to rt::spawn_blocking. Opening a folder is a chain of checks, each ending the command with an
 * error kind the page can act on; a local folder leaves the chain early, a remote one goes on
 * through the gateway's answer, the Include line, the alias and a rewritten host file. The
 * commands share the machine list in EditorState: editor_set_machines replaces it, while
 * editor_open and editor_ssh_install write it out. A remote open needs that list set beforehand,
 * because the alias comes from it.
 */
#include "editor/commands.hpp"

#include "editor/launch.hpp"
#include "editor/proxy.hpp"
#include "editor/ssh_config.hpp"
#include "gateway/manager.hpp"
#include "relay/relay.hpp"
#include "rt/runtime.hpp"

#include <p2p/relay_url.hpp>

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace editor {

namespace {

// JSON-RPC's code for an unknown method; as the answer to "ssh.status" it is taken to mean a
// gateway that needs an update.
constexpr std::int64_t METHOD_NOT_FOUND = -32601;

// These strings reach the page as the error's "kind", so changing one changes what the page
// receives. The switch has no default, which lets a compiler warn about a kind added later;
// `failed` shares the final return with values outside the enum.
char const* kind_text(EditorOpenErrorKind kind)
{
    switch (kind) {
    case EditorOpenErrorKind::needs_ssh_config:
        return "needs_ssh_config";
    case EditorOpenErrorKind::update_gw:
        return "update_gw";
    case EditorOpenErrorKind::unavailable:
        return "unavailable";
    case EditorOpenErrorKind::not_installed:
        return "not_installed";
    case EditorOpenErrorKind::failed:
        break;
    }
    return "failed";
}

OpenResult fail(EditorOpenErrorKind kind, std::string message)
{
    return OpenResult(std::unexpect, EditorOpenError { kind, std::move(message) });
}

std::vector<EditorMachine> as_machines(std::vector<lib::NetMachine> received)
{
    std::vector<EditorMachine> machines;
    machines.reserve(received.size());
    // Order and duplicates are kept; lookups by host id take the first match, so the earlier of
    // two equal ids wins.
    for (auto& machine : received)
        machines.push_back({ std::move(machine.host_id), std::move(machine.name) });
    return machines;
}

// Does blocking file work, so the callers here run it inside rt::spawn_blocking.
std::expected<void, EditorError> write_for(std::vector<EditorMachine> const& machines)
{
    auto written = ssh_config::write_machines(machines, proxy::socket_path());
    if (!written)
        return std::unexpected(EditorError { "Could not write ~/.ssh/kestrane_config: " + written.error() });
    return {};
}

// Whether reaching this target while signed out is what stops it: a peer-to-peer target through
// a configured relay, or one without a pairing token.
bool needs_account(gateway::ConnectTarget const& target)
{
    auto const* p2p = target.get<gateway::P2pTarget>();
    if (!p2p)
        return false;
    // A relay text that does not parse is left out, so the verdict rests on the readable relays
    // and on whether a token is present.
    std::vector<p2p::RelayUrl> relays;
    for (auto const& text : p2p->relays)
        if (auto url = p2p::RelayUrl::parse(text))
            relays.push_back(std::move(*url));
    return relay::needs_sign_in(relays, p2p->token.has_value());
}

}

void to_json(nlohmann::json& out, EditorError const& error)
{
    out = nlohmann::json { { "message", error.message } };
}

void to_json(nlohmann::json& out, EditorOpenError const& error)
{
    out = nlohmann::json { { "kind", kind_text(error.kind) }, { "message", error.message } };
}

OpenResult judge_ssh_status(gateway::RequestReply const& reply, std::optional<gateway::ConnectTarget> const& target_after,
    bool signed_in, std::string const& display)
{
    using Kind = EditorOpenErrorKind;
    // Only a boolean true passes. {"available": false, "reason": "sshd is off"} fails with that
    // reason, while {"available": "yes"} or a reply that is no object gets the general message.
    // The type checks come before get, which throws on a mismatched type.
    if (reply) {
        auto const& result = *reply;
        if (result.is_object()) {
            auto const available = result.find("available");
            if (available != result.end() && available->is_boolean() && available->get<bool>())
                return {};
            auto const reason = result.find("reason");
            if (reason != result.end() && reason->is_string())
                return fail(Kind::unavailable, reason->get<std::string>());
        }
        return fail(Kind::unavailable, "SSH is not available on this machine");
    }
    auto const& error = reply.error();
    auto const* rpc = std::get_if<gateway::GatewayError::Rpc>(&error.kind);
    if (std::holds_alternative<gateway::GatewayError::Incompatible>(error.kind) || (rpc && rpc->code == METHOD_NOT_FOUND))
        return fail(Kind::update_gw, fmt::format("Update gw on {} (Options \u203a Machines)", display));
    if (std::holds_alternative<gateway::GatewayError::NotConnected>(error.kind)) {
        // Signing in is suggested only when the target is known, needs an account and nobody is
        // signed in; otherwise the message just says the machine isn't connected.
        if (target_after && needs_account(*target_after) && !signed_in)
            return fail(Kind::unavailable, relay::SIGN_IN_TO_REACH);
        return fail(Kind::unavailable, fmt::format("{} isn't connected in Kestrane", display));
    }
    return fail(Kind::unavailable, error.text());
}

asio::awaitable<OpenResult> preflight(gateway::GatewayManager& gateways, std::string const& host_id, std::string const& display)
{
    auto reply = co_await gateways.request_from_page(host_id, "ssh.status", nlohmann::json::object(), std::nullopt);
    // Looked up only after a NotConnected failure, the one case where judge_ssh_status reads it;
    // other replies cost no second wait.
    std::optional<gateway::ConnectTarget> target_after;
    if (!reply && std::holds_alternative<gateway::GatewayError::NotConnected>(reply.error().kind))
        target_after = co_await gateways.target(host_id);
    co_return judge_ssh_status(reply, target_after, relay::SIGNED_IN.load(std::memory_order_relaxed), display);
}

std::string as_argument(std::string path)
{
    // "-notes" becomes "./-notes", while "/srv/app" stays as it is. The empty test comes first
    // because front() on an empty string is undefined.
    if (!path.empty() && path.front() == '-')
        return "./" + path;
    return path;
}

asio::awaitable<lib::JsonText> editor_list()
{
    auto work = [] {
        // ordered_json keeps the members as written (id, name, installed), where plain json would
        // sort them.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (auto const& editor : launch::editors()) {
            out.push_back({ { "id", editor.id },
                { "name", editor.name },
                { "installed", launch::editor_location(editor.programs).has_value() } });
        }
        return out.dump();
    };
    auto text = co_await rt::spawn_blocking(work);
    co_return lib::JsonText { std::move(text) };
}

asio::awaitable<OpenResult> editor_open(std::shared_ptr<gateway::GatewayManager> gateways,
    std::shared_ptr<EditorState> state, std::string editor_id, std::string host_id, std::string path)
{
    using Kind = EditorOpenErrorKind;
    // 1.
    auto const* editor = launch::find(editor_id);
    // The pointer leads into a constant table, so it stays valid across the co_awaits below.
    if (!editor)
        co_return fail(Kind::failed, "Unknown editor " + editor_id);
    // 2. Every editor needs its program on this computer, also where a URL opens the folder.
    auto locate = [programs = editor->programs] { return launch::editor_location(programs); };
    auto const program = co_await rt::spawn_blocking(locate);
    if (!program)
        co_return fail(Kind::not_installed, fmt::format("{} isn't installed", editor->name));
    // 3-4. A folder of this computer opens in the editor's own program.
    auto const target = co_await gateways->target(host_id);
    // The id "local" counts as here even when no target is found; any other id without a target
    // takes the remote way, where preflight judges it.
    bool const here = host_id == "local"
        || (target && (target->get<gateway::LocalTarget>() || target->get<gateway::SocketTarget>()));
    if (here) {
        // Moving path is fine only because this branch returns; the remote way still needs it for
        // the URL.
        auto launched = co_await launch::editor_launch(*program, as_argument(std::move(path)));
        if (!launched)
            co_return fail(Kind::failed, std::move(launched).error());
        co_return OpenResult();
    }
    // 5-6.
    auto const display = display_name(*state, host_id);
    if (auto passed = co_await preflight(*gateways, host_id, display); !passed)
        co_return passed;
    // 7.
    auto check = [] { return ssh_config::include_present(); };
    // Asked after preflight, so a machine that cannot be reached is reported as such before the
    // page hears of needs_ssh_config.
    auto const installed = co_await rt::spawn_blocking(check);
    if (!installed)
        co_return fail(Kind::needs_ssh_config, "Adds Kestrane hosts to ~/.ssh/config");
    // 8. One copy of the list serves the alias and the rewrite.
    auto machines = state->machines();
    auto const entry = std::ranges::find(machines, host_id, &EditorMachine::host_id);
    // The end test must stay first, since the name check dereferences entry.
    if (entry == machines.end() || !ssh_config::alias_name_ok(entry->name) || !ssh_config::host_id_ok(host_id))
        co_return fail(Kind::failed, fmt::format("{} has no .kest name yet", display));
    // Built as a string of its own before the list moves into the closure below; entry must not be
    // read after that move. The name "studio" gives "studio.kest".
    auto const alias = entry->name + ".kest";
    // 9.
    auto rewrite = [list = std::move(machines)] { return write_for(list); };
    // Awaited before the URL is handed over, so the host file already holds the alias when the
    // editor connects through it.
    auto written = co_await rt::spawn_blocking(std::move(rewrite));
    if (!written)
        co_return fail(Kind::failed, std::move(written).error().message);
    // 10.
    auto url = editor->remote_url(alias, path);
    auto opened = co_await editor->open_remote(*program, std::move(url));
    if (!opened)
        co_return fail(Kind::failed, std::move(opened).error());
    co_return OpenResult();
}

asio::awaitable<std::expected<void, EditorError>> editor_set_machines(std::shared_ptr<EditorState> state,
    std::vector<lib::NetMachine> received)
{
    // The list stays replaced even when the file cannot be written.
    auto machines = as_machines(std::move(received));
    // The state gets a copy and the closure the original, so the write holds no lock and keeps to
    // this list even if another call replaces the state meanwhile.
    state->set_machines(machines);
    auto rewrite = [list = std::move(machines)] { return write_for(list); };
    co_return co_await rt::spawn_blocking(std::move(rewrite));
}

asio::awaitable<lib::JsonText> editor_ssh_status()
{
    auto check = [] { return ssh_config::include_present(); };
    auto const present = co_await rt::spawn_blocking(check);
    // Only include_present is looked up; "supported" is a constant in this build of the answer.
    nlohmann::ordered_json out { { "supported", true }, { "include_present", present } };
    co_return lib::JsonText { out.dump() };
}

asio::awaitable<std::expected<void, EditorError>> editor_ssh_install(std::shared_ptr<EditorState> state)
{
    // The closure holds its own shared_ptr, which keeps the state alive on the worker thread. A
    // failed Include edit returns before the host file is written; otherwise the list is read at
    // that moment, not when the command was called.
    auto work = [state]() -> std::expected<void, EditorError> {
        if (auto installed = ssh_config::install_include(); !installed)
            return std::unexpected(EditorError { "Could not edit ~/.ssh/config: " + installed.error() });
        return write_for(state->machines());
    };
    co_return co_await rt::spawn_blocking(std::move(work));
}

asio::awaitable<std::expected<void, EditorError>> editor_ssh_uninstall()
{
    // Takes no state, so the machine list in memory survives and a later install writes it out
    // again.
    auto work = []() -> std::expected<void, EditorError> {
        if (auto removed = ssh_config::uninstall(); !removed)
            return std::unexpected(EditorError { "Could not edit ~/.ssh/config: " + removed.error() });
        return {};
    };
    co_return co_await rt::spawn_blocking(std::move(work));
}

}

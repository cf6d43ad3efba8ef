/*
 * Answers `port.list` from three sources read afresh on each scan: the ports file, the system's
 * TCP listeners and the chat shells of the terminals. `port_list` calls `current`, which runs
 * `scan` and then compares the result with the one shared `Listing`, so a change seen through any
 * connection moves the revision for all of them. A held call repeats `current` until the revision
 * leaves the client's `since`, the wait ends or the call is closing.
 */
#include "port_methods.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <unistd.h>

#include <gw_sys/ports.hpp>

#include "hub.hpp"
#include "methods.hpp"
#include "pty_methods.hpp"
#include "state_file.hpp"
#include "try.hpp"
#include "wakeup.hpp"

namespace gw::port {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace ports = gw_sys::linux::ports;

// What the file says about one port. The defaults stand for a bare number; a null `session_id`
// lets `scan` fall back to the chat found from the process.
struct Named {
    std::string kind = "agent";
    json session_id = nullptr;
    bool ignored = false;
};

// Malformed entries are skipped, not reported, and when a port is named twice the later entry
// wins.
std::map<std::uint16_t, Named> named_ports(std::filesystem::path const& data_dir)
{
    std::map<std::uint16_t, Named> named;
    auto const file = state::read_object(data_dir / "standin_ports.json");
    auto list = file.find("ports");
    if (list == file.end() || !list->is_array())
        return named;
    std::size_t read = 0;
    for (auto const& entry : *list) {
        // The count moves before the entry is checked, so malformed entries use up the limit too.
        if (++read > kMaxNamedPorts)
            break;
        json number = entry.is_object() ? entry.value("port", json()) : entry;
        // The range is checked in 64 bits before the cast below: 65616 is refused here instead of
        // wrapping to port 80. Negative numbers, fractions and strings already fail the type
        // check.
        if (!number.is_number_unsigned() || number.get<std::uint64_t>() < 1 || number.get<std::uint64_t>() > 65535)
            continue;
        Named n;
        if (entry.is_object()) {
            if (auto kind = entry.find("kind"); kind != entry.end() && kind->is_string())
                n.kind = kind->get<std::string>().substr(0, 64);
            if (auto session = entry.find("session_id"); session != entry.end() && session->is_string())
                n.session_id = session->get<std::string>().substr(0, 256);
            n.ignored = entry.value("ignored", json(false)) == json(true);
        }
        named[static_cast<std::uint16_t>(number.get<std::uint64_t>())] = std::move(n);
    }
    return named;
}

// Where a listening process comes from: started by this daemon or not, and the chat whose
// terminal it runs in.
struct Origin {
    bool mine = false;
    std::optional<std::string> chat;
};

// The origin of `pid`, walking up its parents to this process: the nearest chat shell on the way
// names the chat. A scan looks at a few processes only, so nothing is remembered between them.
Origin origin_of(std::int32_t pid, std::map<int, std::string> const& shells)
{
    static std::int32_t const self = static_cast<std::int32_t>(::getpid());
    Origin found;
    // The walk stops at init, and after 128 steps in case parents keep changing underneath it.
    for (std::int32_t at = pid, steps = 0; at > 1 && steps < 128; ++steps) {
        if (at == self) {
            found.mine = true;
            break;
        }
        if (auto shell = shells.find(at); shell != shells.end() && !found.chat)
            found.chat = shell->second;
        auto info = ports::proc_info(at);
        if (!info)
            break;
        at = info->ppid;
    }
    // A walk that never reached this process proves nothing, so a chat shell met on the way is
    // dropped.
    if (!found.mine)
        found.chat.reset();
    return found;
}

json scan(std::filesystem::path const& data_dir)
{
    auto const named = named_ports(data_dir);
    auto listeners = ports::tcp_listeners();
    struct Seen {
        std::int32_t pid = 0;
        std::set<std::string> addrs;
        bool reachable = false;
        std::optional<std::string> chat;
    };
    std::map<std::uint16_t, Seen> seen;
    auto const shells = pty::chat_shells();
    if (listeners) {
        for (auto const& listener : *listeners) {
            auto const origin = origin_of(listener.pid, shells);
            if (!named.contains(listener.port) && !origin.mine)
                continue;
            auto& entry = seen[listener.port];
            // The first listener kept for a port supplies the process; later ones only add
            // addresses, so an IPv4 and an IPv6 listener on 5173 make one row.
            if (entry.pid == 0) {
                entry.pid = listener.pid;
                entry.chat = origin.chat;
            }
            entry.addrs.insert(listener.addr.to_string());
            entry.reachable = entry.reachable || listener.addr.loopback_or_any();
        }
    }
    // Adds the named ports nobody listens on, with pid 0 and not reachable; existing entries stay
    // as they are.
    for (auto const& [number, n] : named)
        seen.try_emplace(number);

    json list = json::array();
    // The map is ordered by port and the addresses are a set, so an unchanged system yields an
    // equal listing and leaves the revision alone.
    for (auto const& [number, entry] : seen) {
        auto const n = named.find(number);
        json row { { "port", number }, { "reachable", entry.reachable }, { "kind", n != named.end() ? n->second.kind : "agent" },
            { "ignored", n != named.end() && n->second.ignored }, { "pid", nullptr }, { "process", "" }, { "command", "" },
            { "cwd", "" }, { "addrs", json(entry.addrs) }, { "session_id", n != named.end() && !n->second.session_id.is_null() ? n->second.session_id
                                                               : entry.chat ? json(*entry.chat) : json(nullptr) } };
        if (entry.pid > 0) {
            row["pid"] = entry.pid;
            // The process may have ended since the listeners were read; its row then keeps the
            // empty strings.
            if (auto info = ports::proc_info(entry.pid)) {
                row["process"] = info->name;
                row["command"] = info->command;
                row["cwd"] = info->cwd ? info->cwd->string() : "";
            }
        }
        list.push_back(std::move(row));
    }
    return list;
}

// The listing last answered and its revision, shared by every connection.
struct Listing {
    std::mutex lock;
    json ports = nullptr;
    std::uint64_t rev = 0;
};

Listing& listing()
{
    static Listing shared;
    return shared;
}

// Scans, and moves the revision when the listing changed; the revision and the ports.
std::pair<std::uint64_t, json> current(std::filesystem::path const& data_dir)
{
    auto ports = scan(data_dir);
    auto& l = listing();
    std::lock_guard guard(l.lock);
    // The stored listing starts as null, which differs even from an empty array, so the first scan
    // makes the revision 1.
    if (ports != l.ports) {
        l.ports = ports;
        ++l.rev;
    }
    return { l.rev, l.ports };
}

} // namespace

asio::awaitable<Result<json>> port_list(CallContext& ctx, rpc::Params const& p)
{
    if (state::read_object(ctx.hub.data_dir() / "standin_ports.json").value("disabled", json(false)) == json(true))
        co_return std::unexpected(rpc::Error { kFeatureDisabled, "port forwarding is switched off on this gateway" });
    auto const since = GW_CO_TRY(p.nullable_count("since"));
    auto const wait_ms = std::min(GW_CO_TRY(p.optional_count("wait_ms")).value_or(0), kMaxWaitMs);
    auto const& data_dir = ctx.hub.data_dir();
    auto [rev, ports] = current(data_dir);
    // Any other `since`, older or newer, is answered at once.
    if (since && *since == rev && wait_ms > 0) {
        auto wake = std::make_shared<Wakeup>(ctx.executor);
        ctx.track_wait(wake);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (rev == *since && !ctx.closing() && std::chrono::steady_clock::now() < deadline) {
            // Sleeps for one rescan interval or the rest of the wait, whichever is shorter: a wait
            // of 600 ms looks again after about 250, 500 and 600 ms.
            co_await wake->wait_until(std::min(deadline, std::chrono::steady_clock::now() + kRescan));
            std::tie(rev, ports) = current(data_dir);
        }
    }
    co_return json { { "rev", rev }, { "ports", std::move(ports) } };
}

} // namespace gw::port

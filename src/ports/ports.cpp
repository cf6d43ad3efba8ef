/*
 * Keeps the machine list and a single forwarder, made by the first open that gets an endpoint, and
 * turns the forwarder's state into rows for the page. forwarder_for_open gathers the relays from
 * the list, waits for the endpoint, then makes or reuses the forwarder and hands it the latest
 * list. One mutex guards the list and its place, the other the forwarder and its closer.
 * set_machines takes the second while holding the first, so code that nested them the other way
 * round could deadlock.
 */
#include "ports/ports.hpp"

#include "pairings/pairing_string.hpp"
#include "relay/relay.hpp"
#include "rt/runtime.hpp"

#include <algorithm>

namespace ports {

namespace {

// The forwarder as what the exit closes.
class Closer final : public Forwarder {
public:
    explicit Closer(std::shared_ptr<gw_net::forward::Forwarder> forwarder) : m_forwarder(std::move(forwarder)) { }
    void close_all() override { m_forwarder->close_all(); }

private:
    std::shared_ptr<gw_net::forward::Forwarder> m_forwarder;
};

// Replaces any p2p_refusal already in the options, so both constructors end up with this rule.
gw_net::forward::Options with_sign_in_rule(gw_net::forward::Options options)
{
    // A forward opened while signed in must not go on using the relays after a sign-out: the
    // rule is asked again before every dial.
    options.p2p_refusal = [](std::vector<p2p::RelayUrl> const& relays, bool has_token) -> std::optional<std::string> {
        if (relay::needs_sign_in(relays, has_token) && !relay::SIGNED_IN.load(std::memory_order_relaxed))
            return std::string(relay::SIGN_IN_TO_REACH);
        return std::nullopt;
    };
    return options;
}

}

void to_json(nlohmann::json& out, PortOpened const& opened)
{
    out = nlohmann::json { { "id", opened.id }, { "local", opened.local } };
}

void to_json(nlohmann::json& out, PortForward const& row)
{
    out = nlohmann::json {
        { "id", row.id },
        { "host_id", row.host_id },
        { "remote", row.remote },
        { "local", row.local },
        { "connections", row.connections },
        { "bytes_up", row.bytes_up },
        { "bytes_down", row.bytes_down },
        { "last_error", row.last_error ? nlohmann::json(*row.last_error) : nlohmann::json(nullptr) },
    };
}

PortForwards::PortForwards()
    : m_endpoints([](std::vector<p2p::RelayUrl> relays) { return relay::endpoint(std::move(relays)); })
    , m_options(with_sign_in_rule({}))
{
}

PortForwards::PortForwards(Endpoints endpoints, asio::any_io_executor executor, gw_net::forward::Options options)
    : m_endpoints(std::move(endpoints))
    , m_executor(std::move(executor))
    , m_options(with_sign_in_rule(std::move(options)))
{
}

std::shared_ptr<Forwarder> PortForwards::forwarder() const
{
    std::scoped_lock lock(m_mutex);
    return m_forwarder;
}

// Changes only what the exit closes: list and forwarder_for_open go on using m_made.
void PortForwards::set_forwarder(std::shared_ptr<Forwarder> forwarder)
{
    std::scoped_lock lock(m_mutex);
    m_forwarder = std::move(forwarder);
}

std::shared_ptr<gw_net::forward::Forwarder> PortForwards::made() const
{
    std::scoped_lock lock(m_mutex);
    return m_made;
}

void PortForwards::set_machines(std::vector<gw_net::forward::Host> hosts)
{
    set_machines(std::move(hosts), place_for_machines());
}

std::uint64_t PortForwards::place_for_machines()
{
    return m_next_place.fetch_add(1);
}

void PortForwards::set_machines(std::vector<gw_net::forward::Host> hosts, std::uint64_t place)
{
    std::scoped_lock lock(m_machines_mutex);
    // Say two lists took places 1 and 2 and the second is ready first: m_machines_place becomes 2,
    // and the first is then dropped because 1 < 2. An equal place is accepted.
    if (place < m_machines_place)
        return;
    m_machines_place = place;
    m_machines = hosts;
    // Handed over while the machines' mutex is still held, so the forwarder receives lists in the
    // same order as m_machines does.
    if (auto forwarder = made())
        forwarder->set_machines(std::move(hosts));
}

std::optional<std::string> PortForwards::refusal(std::string_view host_id) const
{
    std::scoped_lock lock(m_machines_mutex);
    auto found = std::find_if(m_machines.begin(), m_machines.end(), [&](auto const& host) { return host.id == host_id; });
    if (found == m_machines.end() || found->ssh)
        return std::nullopt;
    return relay::pairing_refusal(found->pairing);
}

std::vector<PortForward> PortForwards::list() const
{
    auto forwarder = made();
    if (!forwarder)
        return {};
    std::vector<PortForward> rows;
    for (auto& info : forwarder->list()) {
        PortForward row { info.id, info.host_id, info.remote, info.local, info.connections, info.bytes_up, info.bytes_down,
            info.last_error };
        // Rows without an error stay as they are, even for a machine that would now be refused. No
        // lock may be held here, since refusal takes the machines' mutex itself.
        if (row.last_error) {
            if (auto refused = refusal(row.host_id))
                row.last_error = std::move(refused);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

asio::awaitable<std::expected<std::shared_ptr<gw_net::forward::Forwarder>, PortsError>> PortForwards::forwarder_for_open()
{
    using Result = std::expected<std::shared_ptr<gw_net::forward::Forwarder>, PortsError>;
    auto forwarder = made();
    if (!forwarder) {
        // Works on a copy, so that no mutex is held across the co_await below.
        std::vector<gw_net::forward::Host> machines;
        {
            std::scoped_lock lock(m_machines_mutex);
            machines = m_machines;
        }
        std::vector<p2p::RelayUrl> relays;
        for (auto const& host : machines) {
            auto pairing = pairings::parse_pairing(host.pairing);
            if (!pairing)
                continue;
            // Keeps each relay once, in the order first seen: machines with relays A, B and B, C
            // give A, B, C.
            for (auto& url : pairing->relays)
                if (std::find(relays.begin(), relays.end(), url) == relays.end())
                    relays.push_back(std::move(url));
        }
        // The endpoint is the process's one, so callers that meet here get the same one; the
        // first to come back makes the forwarder, the others use it.
        auto endpoint = co_await m_endpoints(std::move(relays));
        if (!endpoint)
            co_return Result(std::unexpect, PortsError { endpoint.error(), false });
        // Other callers may have run during the wait, so the test made before it no longer counts
        // and m_made is checked again under the lock.
        std::scoped_lock lock(m_mutex);
        if (!m_made) {
            auto executor = m_executor ? *m_executor : rt::executor();
            m_made = std::make_shared<gw_net::forward::Forwarder>(executor, std::vector<gw_net::forward::Host> {}, *endpoint, m_options);
            m_forwarder = std::make_shared<Closer>(m_made);
        }
        forwarder = m_made;
    }
    {
        // A new forwarder starts with no machines, and the list may have changed during the wait.
        // Reading and handing over under one lock keeps a newer list from being overwritten by an
        // older one.
        std::scoped_lock lock(m_machines_mutex);
        forwarder->set_machines(m_machines);
    }
    co_return forwarder;
}

}

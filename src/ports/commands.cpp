#include "ports/commands.hpp"

#include "machines/forward_hosts.hpp"
#include "rt/runtime.hpp"

namespace ports {

asio::awaitable<void> ports_set_machines(std::shared_ptr<PortForwards> ports, std::vector<lib::NetMachine> machines)
{
    // Small files are read: off the run time's threads. (The work is built before the co_await:
    // g++ 12 miscompiles captures made inside a co_await expression.) The list keeps the place it
    // arrived in: a call that came later but was ready sooner is not undone by this one.
    auto const place = ports->place_for_machines();
    auto work = [named = std::move(machines)]() mutable { return machines::with_pairings(std::move(named)); };
    auto hosts = co_await rt::spawn_blocking(std::move(work));
    ports->set_machines(std::move(hosts), place);
}

asio::awaitable<std::expected<PortOpened, PortsError>> ports_open(std::shared_ptr<PortForwards> ports, std::string host_id,
    std::uint16_t remote, std::uint16_t local, bool fallback)
{
    using Result = std::expected<PortOpened, PortsError>;
    // The refusal comes first: a signed-out user learns to sign in even when the port is taken.
    if (auto refused = ports->refusal(host_id))
        co_return Result(std::unexpect, PortsError { *refused, false });
    auto forwarder = co_await ports->forwarder_for_open();
    if (!forwarder)
        co_return Result(std::unexpect, std::move(forwarder).error());
    auto opened = (*forwarder)->open(host_id, remote, local, fallback);
    if (!opened)
        co_return Result(std::unexpect, PortsError { opened.error().message, opened.error().busy });
    co_return PortOpened { opened->id, opened->local };
}

asio::awaitable<std::vector<PortForward>> ports_list(std::shared_ptr<PortForwards> ports)
{
    co_return ports->list();
}

asio::awaitable<void> ports_close(std::shared_ptr<PortForwards> ports, std::string id)
{
    if (auto forwarder = ports->made())
        forwarder->close(id);
    co_return;
}

asio::awaitable<std::expected<std::vector<PortHolder>, PortsError>> ports_holders(std::shared_ptr<PortForwards>,
    std::vector<std::uint16_t> local_ports)
{
    auto work = [ports = std::move(local_ports)] { return platform::unix::ports::holders(ports); };
    co_return co_await rt::spawn_blocking(std::move(work));
}

asio::awaitable<std::expected<void, PortsError>> ports_claim(std::shared_ptr<PortForwards>, std::uint16_t port, std::int32_t pid)
{
    co_return co_await platform::unix::ports::claim(port, pid);
}

}

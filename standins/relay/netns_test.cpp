// A machine reachable only through the relay: two network namespaces that the test makes, each
// joined to this one by a veth pair but with no route to the other. The relay runs here; in each
// namespace a loopback TCP forwarder stands where a relay on the machine itself would be (plain
// http relays must be on the same machine). The endpoints must connect, carry data, and never
// find a direct path.
#include "relay_process.hpp"

#include "p2p/endpoint.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace p2p;
using namespace p2p::testing;
using asio::ip::tcp;

constexpr char ALPN[] = "test/1";

// True when the command exits with status 0; its output is thrown away.
bool sh(std::string const& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces, each with a veth pair to this one: 10.N.1.0/24 for the first, 10.N.2.0/24
// for the second. Removed again, with their interfaces, when it goes.
class Namespaces {
public:
    Namespaces()
    {
        auto tag = std::to_string(::getpid() % 100000);
        m_subnet = std::to_string(100 + ::getpid() % 100);
        names = { "p2ptest-a-" + tag, "p2ptest-b-" + tag };
        for (int i = 0; i < 2; ++i) {
            auto const& ns = names[i];
            // Linux allows interface names of 15 characters at most; "p2pa", five digits and the
            // "n" make 10.
            auto outside = std::string("p2p") + (i == 0 ? "a" : "b") + tag;
            auto inside = outside + "n";
            auto net = "10." + m_subnet + "." + std::to_string(i + 1);
            // The chain stops at the first command that fails. The namespace is noted right after
            // it is made, so the destructor removes it even when a later step fails.
            bool ok = sh("ip netns add " + ns)
                && (m_made.push_back(ns), true)
                && sh("ip link add " + outside + " type veth peer name " + inside)
                && sh("ip link set " + inside + " netns " + ns)
                && sh("ip addr add " + net + ".1/24 dev " + outside)
                && sh("ip link set " + outside + " up")
                && sh("ip netns exec " + ns + " ip addr add " + net + ".2/24 dev " + inside)
                && sh("ip netns exec " + ns + " ip link set " + inside + " up")
                && sh("ip netns exec " + ns + " ip link set lo up");
            if (!ok) {
                // Reported through a field instead of an exception, so the test can skip on
                // machines that do not allow this.
                failure = "cannot set up network namespace " + ns + " (needs root and ip netns)";
                return;
            }
            // This end of the pair is the address at which the namespace reaches the relay; the
            // order matches that of the names.
            gateways.push_back(net + ".1");
        }
    }
    ~Namespaces()
    {
        // Deleting a namespace destroys the veth end inside it, and a veth end takes its peer with
        // it.
        for (auto const& ns : m_made)
            sh("ip netns del " + ns);
    }

    std::vector<std::string> names;
    std::vector<std::string> gateways;
    std::optional<std::string> failure;

private:
    std::string m_subnet;
    std::vector<std::string> m_made;
};

// Moves the calling thread into the namespace; sockets it makes from then on live there.
bool enter(std::string const& ns)
{
    // The ip tool keeps a file here for each namespace it has named.
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // This changes the calling thread alone, which is why each machine runs in a thread of its
    // own.
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// Copies one direction until the source ends or either side fails. The two directions of a
// connection share both sockets, which close when the last of them is done.
asio::awaitable<void> pipe_bytes(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to)
{
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            break;
        auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
        if (write_error)
            break;
    }
    std::error_code ignored;
    // Passes on the end of the data but closes just the sending half, so the other direction can
    // still finish.
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Listens on 127.0.0.1:port and passes each connection on to the relay.
asio::awaitable<void> forward_tcp(std::shared_ptr<tcp::acceptor> acceptor, tcp::endpoint relay)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        auto upstream = std::make_shared<tcp::socket>(acceptor->get_executor());
        auto [connect_error] = co_await upstream->async_connect(relay, asio::experimental::as_tuple(asio::use_awaitable));
        // Dropping the client socket closes it, and the forwarder goes on to the next connection.
        if (connect_error)
            continue;
        auto up = pipe_bytes(client, upstream);
        auto down = pipe_bytes(upstream, client);
        asio::co_spawn(acceptor->get_executor(), std::move(up), asio::detached);
        asio::co_spawn(acceptor->get_executor(), std::move(down), asio::detached);
    }
}

// What the dialling side found, handed to the test thread in one piece; an empty error means that
// it connected.
struct DialOutcome {
    std::string error;
    bool echoed = false;
    Route::Kind route_after = Route::Kind::none;
    bool ever_direct = false;
};

// One side: enters its namespace, stands its forwarder up, makes its endpoint, then listens or dials.
void machine(std::string ns, std::string gateway, std::uint16_t port, RelayUrl url, SecretKey key, bool listen,
    std::promise<std::string>* ready, std::shared_future<EndpointId> peer, std::promise<DialOutcome>* outcome, std::atomic<bool>* stop)
{
    // Must come before any socket is made, the io_context's own included, as a socket stays in the
    // namespace it was created in. From here on each way out first sets the ready promise once,
    // with an empty text for success.
    if (!enter(ns)) {
        ready->set_value("cannot enter " + ns);
        return;
    }
    asio::io_context io;
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    std::error_code ec;
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(local.protocol(), ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(local, ec);
    acceptor->listen(16, ec);
    if (ec) {
        ready->set_value("forwarder in " + ns + ": " + ec.message());
        return;
    }
    // The forwarder listens on loopback and connects to the gateway on the same port number, so
    // one relay URL serves both namespaces.
    asio::co_spawn(io, forward_tcp(acceptor, { asio::ip::make_address(gateway), port }), asio::detached);

    // The listening side alone offers the protocol; the dialler names it when it connects.
    auto options = test_options(listen ? std::vector<std::string> { ALPN } : std::vector<std::string> {});
    options.bind = { asio::ip::address_v4::any(), 0 };
    auto endpoint = Endpoint::create(io.get_executor(), key, { url }, options);
    if (!endpoint) {
        ready->set_value("endpoint in " + ns + ": " + endpoint.error());
        return;
    }
    if (!run_until(io, [&] { return endpoint->online(); }, std::chrono::seconds(10))) {
        ready->set_value("the endpoint in " + ns + " did not get online through the relay");
        return;
    }
    ready->set_value("");
    if (listen) {
        asio::co_spawn(io, echo_server(*endpoint), asio::detached);
        // Runs in slices of 20 ms so that the stop flag is noticed soon after it is set.
        while (!*stop)
            io.run_for(std::chrono::milliseconds(20));
        return;
    }
    DialOutcome result;
    // Getting the peer's id blocks this thread until the test publishes it, which it does once the
    // listener is online.
    auto connection = run(io, endpoint->connect(PeerAddr { peer.get(), { url } }, ALPN));
    // Two layers can fail: no result at all, or a result that holds an error.
    if (!connection || !*connection) {
        result.error = connection ? connection->error().message : "no answer";
        outcome->set_value(result);
        return;
    }
    auto data = pattern(1024 * 1024, 7);
    auto answer = run(io, round_trip(**connection, data), std::chrono::seconds(30));
    // True when the round trip finished in time, succeeded and brought back the same mebibyte.
    result.echoed = answer && *answer && **answer == data;
    // Ten ping intervals: a direct path, were there one, would be confirmed by now.
    auto until = std::chrono::steady_clock::now() + 10 * options.ping_interval;
    while (std::chrono::steady_clock::now() < until) {
        io.run_for(std::chrono::milliseconds(20));
        // Once set this stays set, so a direct route seen at any sample fails the test even if the
        // connection later returns to the relay.
        result.ever_direct = result.ever_direct || (*connection)->route().kind == Route::Kind::direct;
    }
    result.route_after = (*connection)->route().kind;
    outcome->set_value(result);
}

TEST(NetworkNamespaces, AMachineReachableOnlyThroughTheRelayIsReachedThroughIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    Namespaces namespaces;
    if (namespaces.failure)
        GTEST_SKIP() << *namespaces.failure;

    // A port free here; each namespace's forwarder takes the same number on its own loopback.
    std::uint16_t port = 0;
    {
        // The probe socket closes at the end of this block, which frees the port for the relay.
        asio::io_context probe;
        tcp::acceptor free(probe, { asio::ip::address_v4::any(), 0 });
        port = free.local_endpoint().port();
    }
    auto listener_key = SecretKey::generate();
    auto dialler_key = SecretKey::generate();
    // The relay listens on every address so that both gateways reach it. The endpoints know it by
    // the loopback address of their forwarders, so that is the authority it is given.
    auto relay = ::relay::testing::RelayProcess::start({ "--listen", "0.0.0.0:" + std::to_string(port), "--authority",
        "127.0.0.1:" + std::to_string(port), "--admit-id", listener_key.public_key().to_string(), "--admit-id",
        dialler_key.public_key().to_string(), "--ping-interval-ms", "200" });
    ASSERT_TRUE(relay.has_value()) << relay.error();
    auto url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(port));

    std::promise<EndpointId> listener_id;
    std::shared_future<EndpointId> listener_known = listener_id.get_future().share();
    std::promise<std::string> listener_ready;
    std::promise<std::string> dialler_ready;
    std::promise<DialOutcome> outcome;
    // The listening side never sets its outcome, but the thread function takes a pointer for
    // either role.
    std::promise<DialOutcome> unused;
    std::atomic<bool> stop = false;
    std::thread listener(machine, namespaces.names[0], namespaces.gateways[0], port, url, listener_key, true, &listener_ready,
        listener_known, &unused, &stop);
    std::thread dialler(machine, namespaces.names[1], namespaces.gateways[1], port, url, dialler_key, false, &dialler_ready,
        listener_known, &outcome, &stop);
    // Ends both threads however the test leaves, since a failed ASSERT returns early and
    // destroying a thread that was not joined ends the process. Declared after what the threads
    // use, it is destroyed first.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& a;
        std::thread& b;
        std::promise<EndpointId>& id;
        EndpointId value;
        bool published = false;
        ~Joiner()
        {
            // A dialler still waiting for the id would never end and the join would hang. The flag
            // prevents a second set_value, which would throw.
            if (!published)
                id.set_value(value);
            stop = true;
            a.join();
            b.join();
        }
    } joiner { stop, listener, dialler, listener_id, listener_key.public_key() };

    auto listener_problem = listener_ready.get_future().get();
    ASSERT_EQ(listener_problem, "");
    // Publishing the id lets the dialler go on, so it never dials a listener that is not yet
    // online.
    listener_id.set_value(listener_key.public_key());
    joiner.published = true;
    auto dialler_problem = dialler_ready.get_future().get();
    ASSERT_EQ(dialler_problem, "");
    auto result = outcome.get_future();
    // The limit turns a stuck dialler into a failure instead of an endless wait.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto done = result.get();
    EXPECT_EQ(done.error, "");
    EXPECT_TRUE(done.echoed);
    // The namespaces have no route to each other, so a direct path here would mean that the setup
    // leaks or the route is misreported.
    EXPECT_FALSE(done.ever_direct);
    EXPECT_EQ(done.route_after, Route::Kind::relay);
}

}

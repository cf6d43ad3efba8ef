// Forwards end to end: a local client, the forwarder, the machine's gateway (the stand-in `gw`
// answering `net.connect`) and a TCP server on the machine's side, all on loopback. The SSH route
// runs through a real sshd and `gw pipe`; the peer-to-peer route through the stand-in relay, with
// the pairing token or in account mode, where signing out stops the forward from using the relays.
#include "harness.hpp"

#include "pairings/pairing_string.hpp"
#include "ports/commands.hpp"
#include "ports/ports.hpp"
#include "relay/relay.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace forward_harness;
using gw_net::forward::Host;

template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> work)
{
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(runtime.executor(), std::move(work), [&done](std::exception_ptr error, T value) {
        if (error)
            done.set_exception(error);
        else
            done.set_value(std::move(value));
    });
    return result.get();
}

std::optional<gw_net::forward::ForwardInfo> row_of(gw_net::forward::Forwarder const& forwarder, std::string const& id)
{
    for (auto const& row : forwarder.list())
        if (row.id == id)
            return row;
    return std::nullopt;
}

// A client that sends `data`, half-closes, and reads the answer to its end.
Received ask(std::uint16_t port, std::string const& data)
{
    int fd = connect_to(port);
    if (fd < 0)
        return { "", "no connection" };
    // A reset that arrives before or while sending is reported by send, and the socket then reads
    // as a clean end: it is still a reset.
    if (!send_all(fd, data) && (errno == ECONNRESET || errno == EPIPE)) {
        ::close(fd);
        return { "", "reset" };
    }
    ::shutdown(fd, SHUT_WR);
    auto got = receive_all(fd);
    ::close(fd);
    return got;
}

TEST(ForwardOverSsh, ThroughARealSshdWithHalfCloseAndCounters)
{
    LoopbackSshd sshd;
    if (sshd.problem())
        GTEST_SKIP() << "sshd could not start on loopback: " << *sshd.problem();
    TempDir dir;
    auto daemon = Daemon::start(dir.path() / "gw");
    ASSERT_TRUE(daemon);
    Server target(count_then_answer);
    Runtime runtime;

    gw_net::forward::Options options;
    options.ssh_program = sshd.ssh().string();
    // The SSH host wins over the pairing: its relay is never tried.
    p2p::SecretKey key = p2p::SecretKey::generate();
    std::string const pairing = unreachable_pairing();
    gw_net::forward::Forwarder forwarder(runtime.executor(),
        { Host { "ssh:box", "Box", pairing, gw_net::forward::SshHost { "box", daemon->data_dir().string() } } }, key, options);
    auto opened = forwarder.open("ssh:box", target.port(), std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(opened) << opened.error().message;

    // The server answers only after the client's end of stream reached it through ssh and gw.
    std::string const request(200'000, 'q');
    auto answer = ask(opened->local, request);
    EXPECT_EQ(answer.data, "got 200000") << daemon->log();
    EXPECT_EQ(answer.end, "eof");
    EXPECT_TRUE(until([&] { return row_of(forwarder, opened->id)->connections == 0; }));
    auto row = row_of(forwarder, opened->id);
    EXPECT_EQ(row->bytes_up, request.size());
    EXPECT_EQ(row->bytes_down, 10u);
    EXPECT_FALSE(row->last_error);

    // Megabytes both ways at once, more than any one buffer on the way holds, arrive whole and in
    // order.
    Server echoing(echo);
    auto both_ways = forwarder.open("ssh:box", echoing.port(), std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(both_ways) << both_ways.error().message;
    std::string big(6 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + (i * 7 + i / 4096) % 26);
    int fd = connect_to(both_ways->local);
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
        send_all(fd, big);
        ::shutdown(fd, SHUT_WR);
    });
    auto echoed = receive_all(fd);
    sender.join();
    ::close(fd);
    EXPECT_EQ(echoed.end, "eof");
    EXPECT_EQ(echoed.data.size(), big.size());
    EXPECT_TRUE(echoed.data == big) << "the echo differs from what was sent";
    EXPECT_TRUE(until([&] { return row_of(forwarder, both_ways->id)->bytes_down == big.size(); }));
    EXPECT_EQ(row_of(forwarder, both_ways->id)->bytes_up, big.size());

    // A port nothing listens on: gw's refusal, and the client is reset.
    auto closed = forwarder.open("ssh:box", std::uint16_t(test_support::free_tcp_port()), std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(closed);
    int refused = connect_to(closed->local);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(receive_all(refused).end, "reset");
    ::close(refused);
    EXPECT_TRUE(until([&] {
        auto error = row_of(forwarder, closed->id)->last_error;
        return error && error->starts_with("net.connect ") && error->find("Connection refused") != std::string::npos;
    })) << row_of(forwarder, closed->id)->last_error.value_or("none");
}

// The stand-in relay and a daemon that listens through it, with this app's id in the account.
class ForwardOverRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay = std::make_unique<Relay>(dir.path(), std::vector<p2p::EndpointId> { app.public_key() });
        ASSERT_FALSE(relay->url().empty());
        daemon = Daemon::start(dir.path() / "gw", relay->url(), app.public_key());
        ASSERT_TRUE(daemon);
        auto parsed = gw_net::forward::check_pairing(daemon->pairing());
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_TRUE(parsed->token);
        machine_id = parsed->id;
        relay->admit({ app.public_key(), machine_id });

        p2p::Options endpoint_options;
        endpoint_options.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        slot = std::make_unique<relay::EndpointSlot>(runtime.executor(),
            [key = app] { return std::expected<p2p::SecretKey, std::string>(key); }, endpoint_options);
        ports = std::make_shared<ports::PortForwards>(
            [this](std::vector<p2p::RelayUrl> relays) { return slot->endpoint(std::move(relays)); }, runtime.executor(),
            gw_net::forward::Options {});
    }

    void TearDown() override { relay::SIGNED_IN.store(false); }

    // The machine's pairing without its token: reached through the account.
    std::string account_pairing() const
    {
        auto parsed = gw_net::forward::check_pairing(daemon->pairing());
        std::vector<p2p::RelayUrl> relays = parsed->relays;
        return pairings::account_pairing(parsed->id, relays);
    }

    std::string host_id() const { return "p2p:" + machine_id.to_string(); }

    std::expected<ports::PortOpened, ports::PortsError> open(std::uint16_t remote)
    {
        return run_on(runtime, ports::ports_open(ports, host_id(), remote, std::uint16_t(test_support::free_tcp_port()), true));
    }

    // Until the machine is at the relay, dials fail as unknown there: ask again until then.
    Received ask_until_known(std::uint16_t port, std::string const& data)
    {
        Received got;
        until([&] {
            got = ask(port, data);
            return got.end != "reset";
        }, 60s);
        return got;
    }

    std::optional<ports::PortForward> row(std::string const& id) const
    {
        for (auto const& row : ports->list())
            if (row.id == id)
                return row;
        return std::nullopt;
    }

    TempDir dir;
    Runtime runtime;
    p2p::SecretKey app = p2p::SecretKey::generate();
    std::unique_ptr<Relay> relay;
    std::unique_ptr<Daemon> daemon;
    p2p::EndpointId machine_id = p2p::SecretKey::generate().public_key();
    std::unique_ptr<relay::EndpointSlot> slot;
    std::shared_ptr<ports::PortForwards> ports;
};

TEST_F(ForwardOverRelay, APairedMachineCarriesBytesAndHalfCloses)
{
    Server target(count_then_answer);
    relay::SIGNED_IN.store(false); // a foreign relay with a token needs no account
    ports->set_machines({ Host { host_id(), "Paired", daemon->pairing(), std::nullopt } });
    auto opened = open(target.port());
    ASSERT_TRUE(opened) << opened.error().message;

    std::string const request(300'000, 'p');
    auto answer = ask_until_known(opened->local, request);
    EXPECT_EQ(answer.data, "got 300000") << answer.end << " " << row(opened->id)->last_error.value_or("") << "\n" << daemon->log();
    EXPECT_EQ(answer.end, "eof");
    EXPECT_TRUE(until([&] { return row(opened->id)->connections == 0; }));
    EXPECT_FALSE(row(opened->id)->last_error);
    EXPECT_GE(row(opened->id)->bytes_up, request.size());
    EXPECT_EQ(row(opened->id)->bytes_down % 10, 0u);

    // Several clients at once share the machine's one connection.
    Server echoing(echo);
    auto second = open(echoing.port());
    ASSERT_TRUE(second);
    std::vector<std::future<Received>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::async(std::launch::async, [&, i] { return ask(second->local, std::string(50'000 + i, 'e')); }));
    for (int i = 0; i < 4; ++i) {
        auto got = clients[std::size_t(i)].get();
        EXPECT_EQ(got.data.size(), 50'000u + std::size_t(i)) << i;
        EXPECT_EQ(got.end, "eof") << i;
    }

    // The same list again keeps the machine's connection; leaving the list closes it.
    auto const connections = [&](bool ended) {
        std::size_t count = 0;
        std::istringstream lines(daemon->log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("peer-to-peer connection from") != std::string::npos && (line.find(" ended") != std::string::npos) == ended)
                ++count;
        return count;
    };
    ports->set_machines({ Host { host_id(), "Paired", daemon->pairing(), std::nullopt } });
    EXPECT_EQ(ask(second->local, "again").data, "again");
    EXPECT_EQ(connections(false), 1u) << daemon->log();
    ports->set_machines({});
    EXPECT_TRUE(until([&] { return connections(true) == 1; })) << daemon->log();
    int late = connect_to(second->local);
    ASSERT_GE(late, 0);
    EXPECT_EQ(receive_all(late).end, "reset");
    ::close(late);
    EXPECT_TRUE(until([&] { return row(second->id)->last_error == std::string("the machine is no longer paired"); }));
}

TEST_F(ForwardOverRelay, AnAccountForwardStopsUsingTheRelaysAfterSignOut)
{
    Server target(count_then_answer);
    ports->set_machines({ Host { host_id(), "Account", account_pairing(), std::nullopt } });

    // Signed out, it is refused before anything is bound.
    relay::SIGNED_IN.store(false);
    auto refused = open(target.port());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ports::PortsError { relay::SIGN_IN_TO_REACH, false }));

    relay::SIGNED_IN.store(true);
    auto opened = open(target.port());
    ASSERT_TRUE(opened) << opened.error().message;
    auto answer = ask_until_known(opened->local, "hello");
    EXPECT_EQ(answer.data, "got 5") << row(opened->id)->last_error.value_or("") << "\n" << daemon->log();

    // Signed out again: the open forward's next client is reset before the relays are used, and
    // the listing shows the sign-in sentence.
    relay::SIGNED_IN.store(false);
    int after = connect_to(opened->local);
    ASSERT_GE(after, 0);
    EXPECT_EQ(receive_all(after).end, "reset");
    ::close(after);
    EXPECT_TRUE(until([&] { return row(opened->id)->last_error == std::string(relay::SIGN_IN_TO_REACH); }));
    relay::SIGNED_IN.store(true);
    EXPECT_EQ(row(opened->id)->last_error, std::string(relay::SIGN_IN_TO_REACH)); // the forwarder's own text again
    EXPECT_EQ(ask(opened->local, "again").data, "got 5");
}

TEST_F(ForwardOverRelay, AfterTheGatewayRestartedTheNextClientRedials)
{
    Server target(count_then_answer);
    ports->set_machines({ Host { host_id(), "Paired", daemon->pairing(), std::nullopt } });
    auto opened = open(target.port());
    ASSERT_TRUE(opened) << opened.error().message;
    auto first = ask_until_known(opened->local, "one");
    ASSERT_EQ(first.data, "got 3") << first.end << " " << row(opened->id)->last_error.value_or("") << "\n" << daemon->log();

    // The cached connection now leads nowhere: the stream on it fails, the second attempt closes
    // it, dials anew and gets through.
    daemon->restart();
    // Once the relay has admitted the restarted daemon, one client is enough.
    auto const admitted = [&] {
        auto const log = read_file(dir.path() / "relay.log");
        auto const line = "admitted " + machine_id.short_string();
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(until([&] { return admitted() == 2; })) << read_file(dir.path() / "relay.log");
    auto again = ask(opened->local, "two!");
    EXPECT_EQ(again.data, "got 4") << row(opened->id)->last_error.value_or("") << "\n" << daemon->log();
    EXPECT_FALSE(row(opened->id)->last_error);
}

// A relay address that takes connections and never answers them: a listening socket that
// nobody accepts from.
class SilentRelay {
public:
    SilentRelay()
    {
        std::uint16_t port = 0;
        m_fd = listen_on_loopback(port);
        m_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    ~SilentRelay() { ::close(m_fd); }
    std::string const& url() const { return m_url; }

private:
    int m_fd = -1;
    std::string m_url;
};

// Dials that never finish: the machine's relay takes the connection and stays silent. The dial's
// limit decides the text by whether this side holds a working relay connection of its own; a
// machine that leaves the list, or a forward that is closed, while its dial hangs ends the dial at
// once.
TEST(ForwardDial, DialsThatHangEndByTheLimitOrByTheRemoval)
{
    enum class During { nothing, machine_removed, forward_closed };
    struct Case {
        std::string name;
        bool online;                     // this side is at a working relay of its own
        std::chrono::milliseconds limit; // of one dial
        During during;
        std::string error; // the forward's last error afterwards; empty for a closed forward
    };
    std::vector<Case> const cases = {
        { "no relay of this side", false, 300ms, During::nothing, "the relay is unreachable or did not admit this device" },
        { "online, the machine's relay silent", true, 300ms, During::nothing, "dialling the gateway timed out" },
        { "machine removed while dialling", true, 10min, During::machine_removed, "machine removed" },
        { "forward closed while dialling", true, 10min, During::forward_closed, "" },
    };
    TempDir dir;
    Runtime runtime;
    p2p::SecretKey const key = p2p::SecretKey::generate();
    Relay relay(dir.path(), { key.public_key() });
    ASSERT_FALSE(relay.url().empty());
    SilentRelay silent;
    auto silent_url = p2p::RelayUrl::parse(silent.url());
    ASSERT_TRUE(silent_url);
    auto home = p2p::RelayUrl::parse(relay.url());
    ASSERT_TRUE(home);
    p2p::Options endpoint_options;
    endpoint_options.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto endpoint = p2p::Endpoint::create(runtime.executor(), key, { *home }, endpoint_options);
    ASSERT_TRUE(endpoint) << endpoint.error();
    ASSERT_TRUE(until([&] { return endpoint->online(); })) << read_file(dir.path() / "relay.log");

    std::vector<p2p::RelayUrl> const machine_relays { *silent_url };
    std::string const pairing = pairings::account_pairing(p2p::SecretKey::generate().public_key(), machine_relays);
    for (auto const& c : cases) {
        gw_net::forward::Options options;
        options.dial = c.limit;
        gw_net::forward::Source source = c.online ? gw_net::forward::Source(*endpoint) : gw_net::forward::Source(p2p::SecretKey::generate());
        gw_net::forward::Forwarder forwarder(runtime.executor(), { Host { "m", "Hanging", pairing, std::nullopt } }, source, options);
        auto opened = forwarder.open("m", 5432, std::uint16_t(test_support::free_tcp_port()), true);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
        int fd = connect_to(opened->local);
        ASSERT_GE(fd, 0) << c.name;
        if (c.during != During::nothing) {
            ASSERT_TRUE(until([&] { return row_of(forwarder, opened->id)->connections == 1; })) << c.name;
        }
        if (c.during == During::machine_removed)
            forwarder.set_machines({});
        if (c.during == During::forward_closed)
            forwarder.close(opened->id);
        EXPECT_EQ(receive_all(fd).end, "reset") << c.name;
        ::close(fd);
        if (c.during == During::forward_closed) {
            EXPECT_FALSE(row_of(forwarder, opened->id)) << c.name;
            EXPECT_TRUE(until([&] { return connect_to(opened->local) < 0; })) << c.name;
            continue;
        }
        EXPECT_TRUE(until([&] { return row_of(forwarder, opened->id)->last_error == c.error; }))
            << c.name << ": " << row_of(forwarder, opened->id)->last_error.value_or("none");
        EXPECT_TRUE(until([&] { return row_of(forwarder, opened->id)->connections == 0; })) << c.name;
    }
}

TEST(PortCommands, BeforeAnyOpenAndForUnknownMachines)
{
    Runtime runtime;
    int endpoints_asked = 0;
    auto ports = std::make_shared<ports::PortForwards>(
        [&](std::vector<p2p::RelayUrl> relays) -> asio::awaitable<std::expected<p2p::Endpoint, std::string>> {
            ++endpoints_asked;
            EXPECT_TRUE(relays.empty());
            co_return p2p::Endpoint::create(runtime.executor(), p2p::SecretKey::generate(), {});
        },
        runtime.executor(), gw_net::forward::Options {});
    EXPECT_TRUE(run_on(runtime, ports::ports_list(ports)).empty());
    run_on(runtime, [&]() -> asio::awaitable<int> {
        co_await ports::ports_close(ports, "f1");
        co_return 0;
    }());
    EXPECT_EQ(ports->forwarder(), nullptr);

    auto unknown = run_on(runtime, ports::ports_open(ports, "p2p:nobody", 1, 8080, false));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), (ports::PortsError { "no paired machine p2p:nobody", false }));
    EXPECT_EQ(endpoints_asked, 1);
    EXPECT_NE(ports->forwarder(), nullptr);

    // The endpoint's failure is the open's, and the next open tries again.
    auto failing = std::make_shared<ports::PortForwards>(
        [](std::vector<p2p::RelayUrl>) -> asio::awaitable<std::expected<p2p::Endpoint, std::string>> {
            co_return std::unexpected(std::string("saving relay.key: denied"));
        },
        runtime.executor(), gw_net::forward::Options {});
    for (int i = 0; i < 2; ++i) {
        auto failed = run_on(runtime, ports::ports_open(failing, "p2p:x", 1, 8080, false));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), (ports::PortsError { "saving relay.key: denied", false }));
    }
    EXPECT_EQ(failing->forwarder(), nullptr);
}

}

// The forwarder on real loopback sockets: pairing checks, binding with its fallback window, ids
// and listing, and the splice through a gateway that a small script plays on the SSH route (the
// script stands in for `ssh`, reads the request line and answers as the test's row asks).
#include "gw_net/forward.hpp"
#include "test_runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using gw_net::forward::Forwarder;
using gw_net::forward::Host;
using gw_net::forward::OpenError;
namespace fs = std::filesystem;

int connect_to(std::uint16_t port);

// recv, again when a signal interrupted it.
ssize_t receive(int fd, void* buffer, std::size_t size, int flags)
{
    for (;;) {
        auto n = ::recv(fd, buffer, size, flags);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 20s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string base64url(std::string const& bytes)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 63];
        }
    }
    if (held > 0)
        out += alphabet[(bits << (6 - held)) & 63];
    return out;
}

std::string const ID = p2p::SecretKey::generate().public_key().to_string();

std::string pairing(nlohmann::json payload)
{
    return "kestranep2p1:" + base64url(payload.dump());
}

std::string good_pairing()
{
    return pairing({ { "id", ID }, { "relays", { "http://127.0.0.1:9/" } }, { "token", "tok" } });
}

TEST(PairingChecks, EachCheckHasItsText)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error; // a prefix of the error; empty: accepted
    };
    std::vector<Case> const cases = {
        { "spaces and a newline around it", "  " + good_pairing() + "\n", "" },
        { "another prefix", "kestranep2p2:" + base64url("{}"), "pairing string must start with kestranep2p1:" },
        { "base64 padding", "kestranep2p1:" + base64url(R"({"id":"x"})") + "=", "pairing string is not valid base64url: " },
        { "not json", "kestranep2p1:" + base64url("{nope"), "bad pairing payload: " },
        { "no id", pairing({ { "relays", { "http://127.0.0.1:9/" } } }), "bad pairing payload: " },
        { "relays not texts", pairing({ { "id", ID }, { "relays", { 1 } } }), "bad pairing payload: " },
        { "bad id", pairing({ { "id", "abc" }, { "relays", { "http://127.0.0.1:9/" } } }), "bad endpoint id: " },
        { "bad relay", pairing({ { "id", ID }, { "relays", { "http://127.0.0.1:9/", "no url" } } }), "bad relay url `no url`: " },
        { "no relays", pairing({ { "id", ID }, { "relays", nlohmann::json::array() } }), "pairing has no relay urls" },
    };
    for (auto const& c : cases) {
        auto checked = gw_net::forward::check_pairing(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_TRUE(checked.error().starts_with(c.error)) << c.name << ": " << checked.error();
        }
    }
}

TEST(PairingChecks, AnEmptyTokenIsNone)
{
    auto with_empty = gw_net::forward::check_pairing(pairing({ { "id", ID }, { "relays", { "http://127.0.0.1:9/" } }, { "token", "" } }));
    ASSERT_TRUE(with_empty);
    EXPECT_FALSE(with_empty->token);
    auto with_token = gw_net::forward::check_pairing(good_pairing());
    ASSERT_TRUE(with_token);
    EXPECT_EQ(with_token->token, "tok");
}

TEST(ForwardIds, SortByTheirNumber)
{
    EXPECT_LT(gw_net::forward::id_order("f9"), gw_net::forward::id_order("f10"));
    EXPECT_EQ(gw_net::forward::id_order("f+7"), 7u);
    EXPECT_EQ(gw_net::forward::id_order("fx"), UINT64_MAX);
    EXPECT_EQ(gw_net::forward::id_order("f"), UINT64_MAX);
    EXPECT_EQ(gw_net::forward::id_order("f99999999999999999999"), UINT64_MAX);
}

// A socket of another program holding a port.
class Holder {
public:
    explicit Holder(std::uint16_t port, char const* address = "0.0.0.0")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &in.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(m_fd, 8) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t size = sizeof in;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &size);
        m_port = ntohs(in.sin_port);
    }
    Holder(Holder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_port(other.m_port) { }
    ~Holder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// `count` consecutive ports from `first` held, or none when one of them was taken already.
std::optional<std::vector<Holder>> hold_range(std::uint16_t first, int count)
{
    std::vector<Holder> held;
    for (int i = 0; i < count; ++i) {
        Holder holder(std::uint16_t(first + i));
        if (!holder.ok())
            return std::nullopt;
        held.push_back(std::move(holder));
    }
    return held;
}

using gw_net::testing::Runtime;

// A key of its own: no endpoint is made unless a peer-to-peer machine is dialled.
gw_net::forward::Source no_endpoint()
{
    return p2p::SecretKey::generate();
}

TEST(ForwarderOpen, BusyPortsAndTheFallbackWindow)
{
    Runtime runtime;
    Forwarder forwarder(runtime.executor(), { Host { "m", "M", good_pairing(), std::nullopt } }, no_endpoint());

    auto unknown = forwarder.open("nobody", 1, 1, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), (OpenError { "no paired machine nobody", false }));

    // Held on the IPv4 wildcard, or on another loopback address: busy for the forward too.
    for (char const* address : { "0.0.0.0", "127.0.0.2" }) {
        Holder held(0, address);
        ASSERT_TRUE(held.ok()) << address;
        auto refused = forwarder.open("m", 1, held.port(), false);
        ASSERT_FALSE(refused) << address;
        EXPECT_EQ(refused.error(), (OpenError { "localhost:" + std::to_string(held.port()) + " is in use", true })) << address;
        auto moved = forwarder.open("m", 1, held.port(), true);
        ASSERT_TRUE(moved) << address << ": " << moved.error().message;
        EXPECT_GT(moved->local, held.port());
        EXPECT_LE(moved->local, held.port() + 100);
        // The forward's own port is busy now as well.
        auto again = forwarder.open("m", 1, moved->local, false);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().busy);
    }

    // Every port of a window held; the window stops at 65535.
    std::mt19937 random(std::random_device {}());
    std::optional<std::vector<Holder>> window;
    std::uint16_t first = 0;
    for (int attempt = 0; attempt < 20 && !window; ++attempt) {
        first = std::uint16_t(20000 + random() % 20000);
        window = hold_range(first, 101);
    }
    ASSERT_TRUE(window) << "no 101 free ports in a row";
    auto full = forwarder.open("m", 1, first, true);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), (OpenError { "localhost ports " + std::to_string(first) + "\u2013" + std::to_string(first + 100) + " are all in use", true }));
    window.reset();

    if (auto top = hold_range(65500, 36)) {
        auto capped = forwarder.open("m", 1, 65500, true);
        ASSERT_FALSE(capped);
        EXPECT_EQ(capped.error(), (OpenError { "localhost ports 65500\u201365535 are all in use", true }));
    }

    // A reserved port, for a user who may not bind it.
    if (::geteuid() != 0) {
        auto reserved = forwarder.open("m", 1, 80, true);
        ASSERT_FALSE(reserved);
        EXPECT_TRUE(reserved.error().message.starts_with("listening on localhost:80: ")) << reserved.error().message;
        EXPECT_FALSE(reserved.error().busy);
    }
}

TEST(ForwarderOpen, IdsCountUpAndListInOpeningOrder)
{
    Runtime runtime;
    Forwarder forwarder(runtime.executor(), { Host { "m", "M", good_pairing(), std::nullopt } }, no_endpoint());
    Holder base(0);
    ASSERT_TRUE(base.ok());
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        auto opened = forwarder.open("m", std::uint16_t(100 + i), base.port(), true);
        ASSERT_TRUE(opened) << opened.error().message;
        ids.push_back(opened->id);
    }
    EXPECT_EQ(ids.front(), "f1");
    EXPECT_EQ(ids.back(), "f10");
    auto rows = forwarder.list();
    ASSERT_EQ(rows.size(), 10u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, ids[i]);
        EXPECT_EQ(rows[i].host_id, "m");
        EXPECT_EQ(rows[i].remote, 100 + i);
        EXPECT_EQ(rows[i].connections, 0u);
        EXPECT_FALSE(rows[i].last_error);
    }

    // Closing frees the port; closing twice or an unknown id does nothing.
    auto const freed = rows.front().local;
    forwarder.close("f1");
    forwarder.close("f1");
    forwarder.close("f404");
    EXPECT_EQ(forwarder.list().size(), 9u);
    EXPECT_TRUE(until([&] { return connect_to(freed) < 0; }));
    auto next = forwarder.open("m", 1, base.port(), true);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, "f11");

    forwarder.close_all();
    EXPECT_TRUE(forwarder.list().empty());
}

// ---- the splice, through a gateway played by a script in place of `ssh` ----

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/gw-net-test-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Behaves by its SSH destination ($6): "echo" agrees and sends early bytes, then echoes until its
// input ends; "refuse" answers an error; "silent" never answers; "garbage" answers no JSON.
std::string const SCRIPT = R"(#!/bin/sh
printf '%s\n' "$@" > "$ARGS_FILE"
IFS= read -r line
case "$6" in
echo) printf '{"id":1,"result":{}}\nEARLY'; exec cat ;;
refuse) printf '{"id":1,"error":{"code":-1,"message":"m"}}\n' ;;
silent) exec sleep 60 ;;
garbage) printf 'not json\n' ;;
esac
)";

struct Client {
    std::string received;
    enum class End { eof, reset, timeout } end = End::timeout;
};

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `data`, half-closes when asked, and reads until the end.
Client talk(std::uint16_t port, std::string const& data, bool half_close)
{
    Client client;
    int fd = connect_to(port);
    if (fd < 0) {
        client.received = "no connection";
        return client;
    }
    if (!data.empty())
        (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (half_close)
        ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            client.received.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            client.end = Client::End::eof;
        else if (errno == ECONNRESET)
            client.end = Client::End::reset;
        else
            client.received += "errno " + std::to_string(errno);
        break;
    }
    ::close(fd);
    return client;
}

class SplicedForward : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const script = dir.path() / "ssh";
        std::ofstream(script) << SCRIPT;
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("ARGS_FILE", (dir.path() / "args").c_str(), 1);
        options.ssh_program = script.string();
        options.ssh_open = 2s;
    }

    Host machine(std::string const& id, std::string const& behaviour) const
    {
        return Host { id, "Machine " + id, good_pairing(), gw_net::forward::SshHost { behaviour, "/srv/it's gw" } };
    }

    gw_net::forward::ForwardInfo row(Forwarder const& forwarder, std::string const& id) const
    {
        for (auto const& info : forwarder.list())
            if (info.id == id)
                return info;
        return {};
    }

    TempDir dir;
    gw_net::forward::Options options;
    Runtime runtime;
};

TEST_F(SplicedForward, EarlyBytesComeFirstAndAHalfCloseReachesTheMachine)
{
    Forwarder forwarder(runtime.executor(), { machine("m", "echo") }, no_endpoint(), options);
    auto opened = forwarder.open("m", 5432, Holder(0).port(), true);
    ASSERT_TRUE(opened) << opened.error().message;

    // The client's end of stream closes the child's input: the echo ends and so does the splice.
    auto client = talk(opened->local, "hello", true);
    EXPECT_EQ(client.received, "EARLYhello");
    EXPECT_EQ(client.end, Client::End::eof);
    EXPECT_TRUE(until([&] { return row(forwarder, opened->id).connections == 0; }));
    auto info = row(forwarder, opened->id);
    EXPECT_EQ(info.bytes_up, 5u);
    EXPECT_EQ(info.bytes_down, 10u);
    EXPECT_FALSE(info.last_error);

    // The ssh child got the safe remote command and the request line.
    std::ifstream args(dir.path() / "args");
    std::string text((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n--\necho\n'/srv/it'\\''s gw/bin/gw' pipe --data-dir '/srv/it'\\''s gw'\n");

    // A bigger stream both ways, counted whole.
    std::string const big(1 << 20, 'z');
    auto second = talk(opened->local, big, true);
    EXPECT_EQ(second.received.size(), big.size() + 5);
    EXPECT_TRUE(until([&] { return row(forwarder, opened->id).bytes_down == 10u + 5 + big.size(); }));
    EXPECT_EQ(row(forwarder, opened->id).bytes_up, 5u + big.size());
}

TEST_F(SplicedForward, FailuresResetTheClientAndBecomeTheLastError)
{
    struct Case {
        char const* behaviour;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "refuse", "net.connect 5432: m (-1)" },
        { "garbage", "gateway sent a malformed reply" },
        { "silent", "the gateway did not answer in time" },
    };
    for (auto const& c : cases) {
        Forwarder forwarder(runtime.executor(), { machine("m", c.behaviour) }, no_endpoint(), options);
        auto opened = forwarder.open("m", 5432, Holder(0).port(), true);
        ASSERT_TRUE(opened) << opened.error().message;
        auto client = talk(opened->local, "", false);
        EXPECT_EQ(client.end, Client::End::reset) << c.behaviour;
        EXPECT_TRUE(client.received.empty()) << c.behaviour;
        EXPECT_TRUE(until([&] { return row(forwarder, opened->id).last_error == c.error; }))
            << c.behaviour << ": " << row(forwarder, opened->id).last_error.value_or("none");

        // A connection that reaches the machine clears it (a changed SSH host is a new gateway).
        forwarder.set_machines({ machine("m", "echo") });
        auto good = talk(opened->local, "x", true);
        EXPECT_EQ(good.received, "EARLYx") << c.behaviour;
        EXPECT_TRUE(until([&] { return !row(forwarder, opened->id).last_error; })) << c.behaviour;
    }

    options.ssh_program = (dir.path() / "no-such-ssh").string();
    Forwarder missing(runtime.executor(), { machine("m", "echo") }, no_endpoint(), options);
    auto opened = missing.open("m", 5432, Holder(0).port(), true);
    ASSERT_TRUE(opened);
    auto refused = talk(opened->local, "", false);
    EXPECT_EQ(refused.end, Client::End::reset) << refused.received;
    EXPECT_TRUE(until([&] { return row(missing, opened->id).last_error == std::string("No such file or directory"); }))
        << row(missing, opened->id).last_error.value_or("none");
}

TEST_F(SplicedForward, RemovedMachinesAndClosedForwardsResetTheirClients)
{
    Forwarder forwarder(runtime.executor(), { machine("m", "echo") }, no_endpoint(), options);
    auto opened = forwarder.open("m", 5432, Holder(0).port(), true);
    ASSERT_TRUE(opened);

    // A splice that is running when its machine leaves the list is reset.
    int fd = connect_to(opened->local);
    ASSERT_GE(fd, 0);
    char early[5];
    ASSERT_EQ(receive(fd, early, sizeof early, MSG_WAITALL), 5);
    EXPECT_EQ(row(forwarder, opened->id).connections, 1u);
    forwarder.set_machines({});
    char byte;
    EXPECT_EQ(receive(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);

    // The forward stays; its next client is refused at once.
    auto late = talk(opened->local, "", false);
    EXPECT_EQ(late.end, Client::End::reset);
    EXPECT_TRUE(until([&] { return row(forwarder, opened->id).last_error == std::string("the machine is no longer paired"); }));
    EXPECT_TRUE(until([&] { return row(forwarder, opened->id).connections == 0; }));

    // Closing the forward resets its running clients and frees the port.
    forwarder.set_machines({ machine("m", "echo") });
    int second = connect_to(opened->local);
    ASSERT_GE(second, 0);
    ASSERT_EQ(receive(second, early, sizeof early, MSG_WAITALL), 5);
    forwarder.close(opened->id);
    EXPECT_EQ(receive(second, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(second);
    EXPECT_TRUE(until([&] { return connect_to(opened->local) < 0; }));
}

TEST_F(SplicedForward, AForwarderThatGoesStopsItsForwardsFirst)
{
    auto forwarder = std::make_unique<Forwarder>(runtime.executor(), std::vector { machine("m", "echo") }, no_endpoint(), options);
    auto opened = forwarder->open("m", 5432, Holder(0).port(), true);
    ASSERT_TRUE(opened);
    int fd = connect_to(opened->local);
    ASSERT_GE(fd, 0);
    char early[5];
    ASSERT_EQ(receive(fd, early, sizeof early, MSG_WAITALL), 5);

    // Its end waits for its tasks: by then the running client was reset and the port is free.
    forwarder.reset();
    char byte;
    EXPECT_EQ(receive(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
    int late = connect_to(opened->local);
    EXPECT_LT(late, 0);
    if (late >= 0)
        ::close(late);
}


// A network of its own for the calling thread, with the loopback interface up and IPv6 switched
// off on it, as on a computer without IPv6. Sockets the thread makes afterwards live there. The
// errno and text of the step that failed, if one did (making one needs CAP_SYS_ADMIN).
struct Failure {
    int code = 0;
    std::string text;
};
std::optional<Failure> enter_network_without_ipv6()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return Failure { errno, std::string("unshare: ") + std::strerror(errno) };
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) == 0) {
            ::close(fd);
            // Network settings under /proc/sys are those of the thread that opens them. Without
            // the file this kernel has no IPv6 at all.
            std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1";
            return std::nullopt;
        }
    }
    int const code = errno;
    ::close(fd);
    return Failure { code, std::string("bringing lo up: ") + std::strerror(code) };
}

TEST_F(SplicedForward, WithoutIpv6TheForwardListensOnIpv4Alone)
{
    // On a thread of its own, which alone enters the network without IPv6.
    std::optional<Failure> problem;
    std::optional<gw_net::forward::Opened> opened;
    std::string opened_error;
    Client client;
    int v6_connect_errno = 0;
    Forwarder forwarder(runtime.executor(), { machine("m", "echo") }, no_endpoint(), options);
    std::thread([&] {
        problem = enter_network_without_ipv6();
        if (problem)
            return;
        auto result = forwarder.open("m", 5432, 4000, true);
        if (!result) {
            opened_error = result.error().message;
            return;
        }
        opened = *result;
        client = talk(result->local, "hi", true);
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 in6 {};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(result->local);
        in6.sin6_addr = in6addr_loopback;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) != 0)
            v6_connect_errno = errno;
        if (fd >= 0)
            ::close(fd);
    }).join();
    if (problem && problem->code == EPERM)
        GTEST_SKIP() << "no network namespace for this user: " << problem->text;
    ASSERT_FALSE(problem) << problem->text;
    ASSERT_TRUE(opened) << opened_error;
    // The port of the request: nothing else holds 4000 in a network of its own.
    EXPECT_EQ(opened->local, 4000);
    EXPECT_EQ(client.received, "EARLYhi");
    EXPECT_EQ(client.end, Client::End::eof);
    EXPECT_NE(v6_connect_errno, 0);
    EXPECT_TRUE(until([&] { return row(forwarder, opened->id).bytes_up == 2u; }));
    EXPECT_FALSE(row(forwarder, opened->id).last_error);
}

}

/*
 * Checks comparison and copying of targets as plain values, then real dials against unix sockets
 * and a fake ssh script. dial_now() runs one dial on its own io_context and keeps only the target
 * or the error; tests that need a daemon or the stream itself hold the io_context and work inside
 * one coroutine. No peer-to-peer dialer is installed here, so P2P_UNAVAILABLE shows that a dial
 * got as far as the peer-to-peer step. Some tests change PATH or GW_DATA_DIR, which belong to the
 * whole process, and put them back afterwards.
 */
#include "gateway/target.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

using gateway::ConnectTarget;
using gateway::P2pTarget;
using gateway::SshTarget;
using gateway::testing::TempDir;
namespace fs = std::filesystem;

// Only the first id byte is set and the other 31 stay zero, so two ids differ exactly when first
// does.
P2pTarget p2p(std::uint8_t first, std::vector<std::string> relays, std::optional<std::string> token)
{
    P2pTarget target;
    target.id[0] = first;
    target.relays = std::move(relays);
    target.token = std::move(token);
    return target;
}

TEST(ConnectTarget, SameAs)
{
    auto const relay_a = "https://relay-a.example/";
    auto const relay_b = "https://relay-b.example/";
    struct Row {
        char const* name;
        ConnectTarget a;
        ConnectTarget b;
        bool same;
    };
    // Each unequal row differs in one respect, so a failing row points at the comparison that
    // broke. The local and socket row is false whatever the paths are, because the alternatives
    // differ.
    std::vector<Row> const rows {
        { "local and local", ConnectTarget::local(), ConnectTarget::local(), true },
        { "local and a socket at its path", ConnectTarget::local(), ConnectTarget::socket("/tmp/gw.sock"), false },
        { "sockets with doubled and trailing separators", ConnectTarget::socket("/run//gw/gw.sock/"),
            ConnectTarget::socket("/run/gw/gw.sock"), true },
        { "sockets at other paths", ConnectTarget::socket("/run/a.sock"), ConnectTarget::socket("/run/b.sock"), false },
        { "peer-to-peer, equal", p2p(1, { relay_a, relay_b }, "t"), p2p(1, { relay_a, relay_b }, "t"), true },
        { "peer-to-peer, relays in another order", p2p(1, { relay_a, relay_b }, "t"), p2p(1, { relay_b, relay_a }, "t"), false },
        { "peer-to-peer, an empty token and none", p2p(1, { relay_a }, ""), p2p(1, { relay_a }, std::nullopt), false },
        { "peer-to-peer, another machine", p2p(1, { relay_a }, std::nullopt), p2p(2, { relay_a }, std::nullopt), false },
        { "ssh, equal with equal fall-backs", SshTarget("box", "$HOME/gw", p2p(1, { relay_a }, std::nullopt)),
            SshTarget("box", "$HOME/gw", p2p(1, { relay_a }, std::nullopt)), true },
        { "ssh, other fall-backs", SshTarget("box", "$HOME/gw", p2p(1, { relay_a }, std::nullopt)),
            SshTarget("box", "$HOME/gw", p2p(1, { relay_a }, "t")), false },
        { "ssh, another data directory", SshTarget("box", "/a", p2p(1, { relay_a }, std::nullopt)),
            SshTarget("box", "/b", p2p(1, { relay_a }, std::nullopt)), false },
        { "ssh and its own fall-back", SshTarget("box", "/a", p2p(1, { relay_a }, std::nullopt)), p2p(1, { relay_a }, std::nullopt),
            false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.a.same_as(row.b), row.same);
        // Checked both ways round because the comparison picks its branch from the left operand.
        EXPECT_EQ(row.b.same_as(row.a), row.same);
    }
}

TEST(ConnectTarget, CopiesAreDeep)
{
    ConnectTarget original = SshTarget("box", "/a", p2p(1, { "https://relay.example/" }, "t"));
    ConnectTarget copy = original;
    EXPECT_TRUE(copy.same_as(original));
    // Equal values alone would not show that the fall-back was copied; different addresses do.
    EXPECT_NE(copy.get<SshTarget>()->via.get(), original.get<SshTarget>()->via.get());
}

// Dials on an io_context of its own; the target actually used, or the dial's error. The stream
// goes with the io_context it was made on.
std::expected<ConnectTarget, std::string> dial_now(ConnectTarget const& target)
{
    asio::io_context io;
    // Optional because ConnectTarget has no default constructor, so there is nothing to hold
    // before the dial ends.
    std::optional<std::expected<ConnectTarget, std::string>> result;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto dialed = co_await gateway::dial(target);
        // Only the target is copied out. The stream is destroyed with the coroutine's locals,
        // while the io_context it depends on still exists.
        if (dialed)
            result.emplace(dialed->target);
        else
            result.emplace(std::unexpected(dialed.error()));
    });
    // Always filled here: run() throws if the coroutine failed or did not finish in time.
    return std::move(*result);
}

TEST(Dial, RefusesWhatCannotBeReached)
{
    TempDir dir;
    struct Row {
        char const* name;
        ConnectTarget target;
        std::string error;
    };
    // The folder is new and empty, so the first row gets ENOENT, which is error 2 on Linux.
    std::vector<Row> const rows {
        { "no socket at the path", ConnectTarget::socket(dir.path() / "missing.sock"),
            "connect failed: No such file or directory (os error 2)" },
        { "peer-to-peer without a transport", p2p(1, { "https://relay.example/" }, "t"), gateway::P2P_UNAVAILABLE },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto dialed = dial_now(row.target);
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error(), row.error);
    }
}

TEST(Dial, LocalUsesTheLocalGatewayDataDirectory)
{
    TempDir dir;
    auto const* old = std::getenv("GW_DATA_DIR");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("GW_DATA_DIR", (dir.path() / "nowhere").c_str(), 1);
    auto dialed = dial_now(ConnectTarget::local());
    // Restored before the assertions, since a failed ASSERT returns from the test at once. A
    // variable that was unset is unset again, not left empty.
    if (saved)
        ::setenv("GW_DATA_DIR", saved->c_str(), 1);
    else
        ::unsetenv("GW_DATA_DIR");
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), "connect failed: No such file or directory (os error 2)");

    asio::io_context io;
    // The constructor already binds and listens, so a dial can connect from here on.
    gateway::testing::FakeGateway daemon(io, dir.path() / "gw.sock");
    ::setenv("GW_DATA_DIR", dir.path().c_str(), 1);
    std::optional<std::expected<ConnectTarget, std::string>> result;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The kernel queues the connection in the listen backlog, so the dial completes before
        // accept() is called. Accepting it afterwards shows that it reached this daemon's socket;
        // with none queued, run() would time out.
        auto local = co_await gateway::dial(ConnectTarget::local());
        if (local)
            result.emplace(local->target);
        else
            result.emplace(std::unexpected(local.error()));
        (void)co_await daemon.accept();
    });
    if (saved)
        ::setenv("GW_DATA_DIR", saved->c_str(), 1);
    else
        ::unsetenv("GW_DATA_DIR");
    ASSERT_TRUE(*result) << result->error();
    EXPECT_TRUE((*result)->same_as(ConnectTarget::local()));
}

// A socket whose daemon runs as another user must not be trusted with this user's requests.
TEST(Dial, RefusesASocketOfAnotherUser)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to start a listener as another user";
    // mkdtemp makes the folder with mode 0700, so it is opened up to let the other user create a
    // socket in it.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    // Built before the fork so that the child need not allocate: another thread could have held
    // the allocator's lock at that moment.
    auto const path = (dir.path() / "gw.sock").string();
    // Tells the parent when the child is listening; dialing earlier could find no socket.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change it. Leaving through _exit skips the test program's own exit handlers.
    if (child == 0) {
        // Only plain system calls here: the parent may have threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The extra byte is the terminating zero. The path must fit in sun_path with it.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The peer credentials a client sees are those of the process at listen(), so this has to
        // come after setuid.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        char const byte = 'r';
        (void)!::write(ready[1], &byte, 1);
        // The child never accepts: the backlog is enough for the connect, and the parent kills it
        // afterwards.
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so if the child exits early, read returns 0 instead
    // of blocking forever.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";
    ::close(ready[0]);

    auto dialed = dial_now(ConnectTarget::socket(path));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child is already killed and reaped, so a failing assertion cannot leave it running.
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), "connect failed: the gateway at " + path + " runs as another user (uid 65534)");
}

// Puts a fake `ssh` first on PATH for the life of the object.
class FakeSsh {
public:
    explicit FakeSsh(std::string const& script)
    {
        auto const program = m_dir.path() / "ssh";
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(program) << "#!/bin/sh\n" << script;
        fs::permissions(program, fs::perms::owner_all);
        auto const* path = std::getenv("PATH");
        m_old_path = path ? path : "";
        ::setenv("PATH", (m_dir.path().string() + ":" + m_old_path).c_str(), 1);
    }
    // The destructor body runs before the members are destroyed, so PATH stops naming the folder
    // before it is deleted.
    ~FakeSsh() { ::setenv("PATH", m_old_path.c_str(), 1); }
    FakeSsh(FakeSsh const&) = delete;
    FakeSsh& operator=(FakeSsh const&) = delete;

private:
    TempDir m_dir;
    std::string m_old_path;
};

TEST(Dial, SshFallsBackToPeerToPeerSilently)
{
    struct Row {
        char const* name;
        std::string script;
    };
    // ssh passes on the remote command's exit status and uses 255 for its own errors, so the rows
    // cover both kinds of failure.
    std::vector<Row> const rows {
        { "the gateway does not answer gw pipe", "exit 1\n" },
        { "ssh itself fails", "exit 255\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row and destroyed at its end, so only one fake is on PATH at a time.
        FakeSsh ssh(row.script);
        auto dialed = dial_now(SshTarget("box", "/srv/gw", p2p(1, { "https://relay.example/" }, "t")));
        // What failed on the ssh path is not reported: only the fall-back's own failure is.
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error(), gateway::P2P_UNAVAILABLE);
    }
}

TEST(Dial, SshPipeCarriesTheConnection)
{
    // A probe answers at once; the pipe is an echo of what is written to it.
    FakeSsh ssh("case \"$*\" in *'</dev/null'*) exit 0 ;; esac\nexec cat\n");
    // The fall-back would be refused for lack of a dialer, so a successful dial here can only have
    // come through the pipe.
    ConnectTarget const target = SshTarget("box", "/srv/gw", p2p(1, { "https://relay.example/" }, "t"));
    asio::io_context io;
    std::string echoed;
    // Starts false, and echoed starts empty, so a dial that fails and returns early makes both
    // expectations below fail.
    bool same_target = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto dialed = co_await gateway::dial(target);
        if (!dialed)
            co_return;
        same_target = dialed->target.same_as(target);
        std::string_view const line = "{\"id\":1}\n";
        (void)co_await gateway::write_some(*dialed->writer, std::span<char const>(line.data(), line.size()));
        std::array<char, 64> buffer {};
        // A stream may deliver the 9 bytes in pieces, say 4 and then 5, so reading goes on until
        // the whole line is back or an error ends it.
        while (echoed.size() < line.size()) {
            auto read = co_await gateway::read_some(*dialed->reader, buffer);
            if (read.error)
                break;
            echoed.append(buffer.data(), read.bytes);
        }
    });
    // The reported target is the ssh one, not its fall-back, which is how a caller can tell which
    // path was used.
    EXPECT_TRUE(same_target);
    EXPECT_EQ(echoed, "{\"id\":1}\n");
}

}

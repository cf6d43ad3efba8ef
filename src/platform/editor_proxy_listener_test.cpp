// The SSH proxy's listening socket on a real file system: what bind leaves behind and replaces,
// and the same-user check of accept against a process of another user.
#include "platform/editor_proxy_listener.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using gateway::testing::LogCapture;
using gateway::testing::TempDir;
using platform::unix::editor::ProxyListener;
using namespace std::chrono_literals;

unsigned mode_of(fs::path const& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// A socket file as a crashed run leaves it: bound, then closed.
void leave_socket_file(fs::path const& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ::close(fd);
}

// Connects as `uid` in a child process; the child's status is 0 when the connection was closed
// without a byte written to it, 2 when bytes came, 1 when it could not connect.
pid_t connect_as(uid_t uid, fs::path const& path)
{
    pid_t child = ::fork();
    if (child != 0)
        return child;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        ::_exit(1);
    char byte = 0;
    auto n = ::read(fd, &byte, 1);
    ::_exit(n == 0 ? 0 : 2);
}

struct BindCase {
    std::string name;
    std::function<void(fs::path const& dir, fs::path const& path)> before;
};

TEST(SshProxySocket, BindsOverWhatAnEarlierRunLeftAndKeepsTheModesPrivate)
{
    std::vector<BindCase> const cases {
        { "a fresh data directory, its parents missing", [](fs::path const&, fs::path const&) {} },
        { "a socket file left by a crashed run",
            [](fs::path const& dir, fs::path const& path) {
                fs::create_directories(dir);
                leave_socket_file(path);
            } },
        { "a plain file at the path",
            [](fs::path const& dir, fs::path const& path) {
                fs::create_directories(dir);
                std::ofstream(path) << "old";
            } },
        { "a directory the user widened",
            [](fs::path const& dir, fs::path const&) {
                fs::create_directories(dir);
                ::chmod(dir.c_str(), 0755);
            } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir root;
        auto const dir = root.path() / "share" / "client";
        auto const path = dir / "ssh-proxy.sock";
        row.before(dir, path);
        asio::io_context io;
        auto listener = ProxyListener::bind(io.get_executor(), path);
        ASSERT_TRUE(listener) << listener.error().to_string();
        EXPECT_TRUE(fs::is_socket(path));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(dir), 0700u);
        // A connection reaches it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0) << std::strerror(errno);
        ::close(fd);
    }
    // Ancestors it makes are private too.
    TempDir root;
    asio::io_context io;
    ASSERT_TRUE(ProxyListener::bind(io.get_executor(), root.path() / "made" / "client" / "ssh-proxy.sock"));
    EXPECT_EQ(mode_of(root.path() / "made"), 0700u);
}

TEST(SshProxySocket, BindFailsWhereNoSocketCanBe)
{
    TempDir root;
    asio::io_context io;
    // A directory that cannot be removed (it is not empty).
    fs::create_directories(root.path() / "client" / "ssh-proxy.sock" / "inside");
    auto blocked = ProxyListener::bind(io.get_executor(), root.path() / "client" / "ssh-proxy.sock");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().os_error() == EISDIR || blocked.error().os_error() == ENOTEMPTY) << blocked.error().to_string();
    EXPECT_TRUE(fs::is_directory(root.path() / "client" / "ssh-proxy.sock" / "inside"));

    // 108 bytes and more do not fit a socket address.
    auto const deep = root.path() / std::string(100, 'd') / "ssh-proxy.sock";
    ASSERT_GT(deep.native().size(), 107u);
    auto too_long = ProxyListener::bind(io.get_executor(), deep);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().os_error(), ENAMETOOLONG);
    EXPECT_FALSE(fs::exists(deep));

    // A parent that is a file.
    std::ofstream(root.path() / "file") << "x";
    auto under_file = ProxyListener::bind(io.get_executor(), root.path() / "file" / "ssh-proxy.sock");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().os_error(), ENOTDIR);
}

TEST(SshProxySocket, ClosesAnotherUsersConnectionUnwrittenAndServesTheNext)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    TempDir root;
    auto const dir = root.path() / "client";
    auto const path = dir / "ssh-proxy.sock";
    asio::io_context io;
    LogCapture log("editor");
    auto listener = ProxyListener::bind(io.get_executor(), path);
    ASSERT_TRUE(listener) << listener.error().to_string();
    // Only as if the modes had let the other user through: the check of the peer still holds.
    ::chmod(root.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    uid_t const nobody = 65534;
    pid_t const other = connect_as(nobody, path);
    ASSERT_GT(other, 0);

    std::optional<std::expected<platform::unix::editor::ProxyHalves, platform::unix::IoError>> accepted;
    int mine = -1;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The next connection, this user's, once the other one has been turned away.
        auto refused = [&] { return !log.matching("refused another user's connection").empty(); };
        auto accepting = listener->accept();
        asio::co_spawn(io, std::move(accepting), [&](std::exception_ptr, auto result) { accepted = std::move(result); });
        co_await gateway::testing::eventually(refused, 20s);
        mine = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ::connect(mine, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        co_await gateway::testing::eventually([&] { return accepted.has_value(); }, 20s);
    });
    int status = -1;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection got bytes, or could not connect";
    EXPECT_EQ(log.matching("refused another user's connection"),
        std::vector<std::string> { "warning ssh-proxy socket: refused another user's connection uid=65534" });
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(*accepted);
    ::close(mine);
}

}

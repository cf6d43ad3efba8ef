/*
 * Checks the /proc readers at three levels: parsers fed with literal text, whole walks over a
 * temporary folder laid out like /proc, and one run against the real /proc with a socket opened by
 * the test itself. The table rows and fixture folders carry the effective uid of whoever runs the
 * tests, because the readers drop everything that belongs to another user. Most tests loop over a
 * table of cases and print the case's name when a check fails.
 */
#include "gw_sys/ports.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

using namespace std::string_literals;

namespace {

using namespace gw_sys::linux::ports;
namespace fs = std::filesystem;

// read_socket_table drops the first line unread, so each table made here has to start with this
// one or lose its first row.
constexpr char const HEADER[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table row. The fixed columns between the arguments matter: they put the state at field 3,
// the uid at field 7 and the inode at field 9, where read_socket_table looks.
std::string line(std::string local, std::string state, std::string uid, std::string inode)
{
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid + " 0 " + inode
        + " 1 0000000000000000 100 0 0 10 0\n";
}

struct TempProc {
    fs::path root;
    TempProc()
    {
        // mkdtemp writes the unique name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kest-proc-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "net");
    }
    ~TempProc() { fs::remove_all(root); }
    void write(fs::path const& relative, std::string const& text) const
    {
        fs::create_directories((root / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a reader opens it.
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    void socket_fd(int pid, int fd, std::string const& target) const
    {
        fs::create_directories(root / std::to_string(pid) / "fd");
        // The link dangles on purpose: its text is all that the reader looks at.
        fs::create_symlink(target, root / std::to_string(pid) / "fd" / std::to_string(fd));
    }
};

TEST(SocketTable, KeepsOnlyThisUsersListeningSocketsThatParse)
{
    auto const me = std::to_string(::geteuid());
    auto const other = std::to_string(::geteuid() + 1);
    struct Case {
        char const* name;
        std::string line;
        std::optional<std::pair<std::string, std::uint16_t>> kept;
    };
    // Addresses are written as the kernel prints them, each 4-byte group reversed: 0A01A8C0 is C0
    // A8 01 0A, or 192.168.1.10. Ports are plain hex: 1F90 is 8080 and 0BB8 is 3000. Each refused
    // row differs from a good one in a single respect, so its failure points at one check.
    Case const cases[] = {
        { "IPv4 loopback", line("0100007F:1F90", "0A", me, "11"), std::pair { "127.0.0.1", 8080 } },
        { "lower-case port digits", line("0100007F:1f90", "0A", me, "12"), std::pair { "127.0.0.1", 8080 } },
        { "IPv6 wildcard", line("00000000000000000000000000000000:0BB8", "0A", me, "13"), std::pair { "::", 3000 } },
        { "IPv6 loopback", line("00000000000000000000000001000000:0BB8", "0A", me, "14"), std::pair { "::1", 3000 } },
        { "IPv4-mapped becomes IPv4", line("0000000000000000FFFF00000100007F:0BB8", "0A", me, "15"), std::pair { "127.0.0.1", 3000 } },
        { "a LAN address", line("0A01A8C0:1F90", "0A", me, "16"), std::pair { "192.168.1.10", 8080 } },
        { "established, not listening", line("0100007F:1F90", "01", me, "17"), std::nullopt },
        { "another user's", line("0100007F:1F90", "0A", other, "18"), std::nullopt },
        { "inode 0", line("0100007F:1F90", "0A", me, "0"), std::nullopt },
        { "a port past 16 bits", line("0100007F:1FFFF", "0A", me, "19"), std::nullopt },
        { "an address of 7 digits", line("100007F:1F90", "0A", me, "20"), std::nullopt },
        { "no colon", line("0100007F1F90", "0A", me, "21"), std::nullopt },
        { "a uid that is not a number", line("0100007F:1F90", "0A", "x", "22"), std::nullopt },
        { "too few fields", "   0: 0100007F:1F90 00000000:0000 0A\n", std::nullopt },
    };
    for (auto const& c : cases) {
        // A fresh table for each case, so that a row kept earlier cannot hide one that was lost.
        InodeTable table;
        read_socket_table(std::string(HEADER) + c.line, ::geteuid(), table);
        if (!c.kept) {
            EXPECT_TRUE(table.empty()) << c.name;
            continue;
        }
        // Has to stop the test on failure, because the next line dereferences begin().
        ASSERT_EQ(table.size(), 1u) << c.name;
        auto const& [address, port] = table.begin()->second.at(0);
        EXPECT_EQ(address.to_string(), c.kept->first) << c.name;
        EXPECT_EQ(port, c.kept->second) << c.name;
    }
    InodeTable header_only;
    // A row that would be kept anywhere else, placed where the header belongs.
    read_socket_table(line("0100007F:1F90", "0A", std::to_string(::geteuid()), "5"), ::geteuid(), header_only);
    EXPECT_TRUE(header_only.empty()) << "the first line is the header, whatever it holds";
}

TEST(Addresses, LoopbackAndWildcardAreTheOnlyLocalOnes)
{
    EXPECT_TRUE(IpAddress::v4_of(127, 0, 0, 1).loopback_or_any());
    EXPECT_TRUE(IpAddress::v4_of(127, 9, 9, 9).loopback_or_any());
    EXPECT_TRUE(IpAddress::v4_of(0, 0, 0, 0).loopback_or_any());
    EXPECT_FALSE(IpAddress::v4_of(192, 168, 1, 10).loopback_or_any());
    // All 16 bytes start at zero, so setting v6 alone makes this ::. The two addresses below are
    // copies of it that differ in one byte.
    IpAddress any6;
    any6.v6 = true;
    EXPECT_TRUE(any6.loopback_or_any());
    IpAddress one6 = any6;
    one6.bytes[15] = 1;
    EXPECT_TRUE(one6.loopback_or_any());
    IpAddress lan6 = any6;
    lan6.bytes[0] = 0xfe;
    EXPECT_FALSE(lan6.loopback_or_any());
}

TEST(ProcInfo, ReadsNameParentAndCommandLine)
{
    using namespace std::string_literals;
    struct Case {
        char const* name;
        std::string stat;
        std::optional<std::string> cmdline;
        std::optional<std::string> process;
        std::string command;
        std::int32_t ppid;
    };
    // The s suffix keeps the zero bytes, which a plain literal would end at. The first command
    // line is split before 3000 because `\0` followed by digits would be read as one longer octal
    // escape. An empty `process` marks a stat text that must be refused; the command and parent
    // beside it are then not compared.
    Case const cases[] = {
        { "a server", "42 (node) S 7 42 42", "node\0server.js\0--port\0"s "3000\0"s, "node", "node server.js --port 3000", 7 },
        { "a name with a bracket", "42 (a) b) S 1 2", "x\0"s, "a) b", "x", 1 },
        { "an empty argument", "42 (p) S 1", "a\0\0b\0"s, "p", "a  b", 1 },
        { "a kernel thread", "2 (kthreadd) S 0 0", ""s, "kthreadd", "kthreadd", 0 },
        { "no command line", "2 (z) Z 1", std::nullopt, "z", "z", 1 },
        { "a signed parent", "2 (z) S +5", std::nullopt, "z", "z", 5 },
        { "bad UTF-8 in the name", "2 (\xff) S 1", std::nullopt, "\xEF\xBF\xBD", "\xEF\xBF\xBD", 1 },
        { "no parent", "2 (z) S", std::nullopt, std::nullopt, "", 0 },
        { "no brackets", "2 z S 1", std::nullopt, std::nullopt, "", 0 },
        { "a parent that is no number", "2 (z) S x", std::nullopt, std::nullopt, "", 0 },
    };
    for (auto const& c : cases) {
        auto info = proc_info_of(c.stat, c.cmdline ? std::optional<std::string_view>(*c.cmdline) : std::nullopt);
        // Compares presence first: a refused text has neither a result to read nor an expected
        // name.
        ASSERT_EQ(info.has_value(), c.process.has_value()) << c.name;
        if (!info)
            continue;
        EXPECT_EQ(info->name, *c.process) << c.name;
        EXPECT_EQ(info->command, c.command) << c.name;
        EXPECT_EQ(info->ppid, c.ppid) << c.name;
    }
}

TEST(TcpListeners, MapsSocketsToEveryProcessAndDescriptorThatHoldsThem)
{
    TempProc proc;
    auto const me = std::to_string(::geteuid());
    // Socket 222 on port 80 (0050 in hex) is listening, but no process below holds it, so it must
    // not appear; the loop further down expects port 8080 throughout.
    proc.write("net/tcp", std::string(HEADER) + line("0100007F:1F90", "0A", me, "111") + line("0100007F:0050", "0A", me, "222"));
    // No tcp6 table: IPv4 listeners are still listed.
    proc.socket_fd(100, 3, "socket:[111]");
    proc.socket_fd(100, 4, "socket:[111]"); // the same socket on two descriptors
    // The same number in a pipe link is not a socket and must not match inode 111.
    proc.socket_fd(100, 5, "pipe:[111]");
    proc.socket_fd(100, 6, "socket:[x]");
    proc.socket_fd(200, 3, "socket:[111]"); // inherited by a worker
    // A socket that is missing from the table, so process 300 gets no entry.
    proc.socket_fd(300, 3, "socket:[999]");
    // Not a number, so the walk has to skip this folder.
    proc.write("self/stat", "1 (x) S 0");
    auto listeners = tcp_listeners(proc.root);
    ASSERT_TRUE(listeners) << listeners.error().message();
    std::map<std::int32_t, int> per_pid;
    for (auto const& l : *listeners) {
        EXPECT_EQ(l.port, 8080);
        EXPECT_EQ(l.addr.to_string(), "127.0.0.1");
        per_pid[l.pid] += 1;
    }
    // Process 100 counts twice, once for each descriptor. 300 is absent altogether, not present
    // with 0.
    EXPECT_EQ(per_pid, (std::map<std::int32_t, int> { { 100, 2 }, { 200, 1 } }));

    // Has a net folder but no tables: that is an empty list, not an error.
    TempProc empty;
    auto none = tcp_listeners(empty.root);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Process entries that cannot be read, in whatever order the directory gives them, are passed
// over: every readable process among them still has its listener found.
TEST(TcpListeners, EntriesThatCannotBeReadArePassedOver)
{
    TempProc proc;
    auto const me = std::to_string(::geteuid());
    proc.write("net/tcp", std::string(HEADER) + line("0100007F:1F90", "0A", me, "111"));
    std::map<std::int32_t, int> expected;
    // Directory order is not specified, so twenty groups make it likely that unreadable entries
    // come both before and after readable ones. Steps of 10 keep the pids of the groups apart.
    for (int i = 0; i < 20; ++i) {
        int const base = 1000 + i * 10;
        fs::create_directories(proc.root / std::to_string(base));                                  // no fd folder
        fs::create_symlink(proc.root / "gone", proc.root / std::to_string(base + 1));              // a process that ended
        // Its owner is right and its name is a number, so it gets past the checks in tcp_listeners
        // and is dropped only when its fd folder cannot be opened.
        proc.write(std::to_string(base + 2), "not a folder");                                      // no folder at all
        proc.write(std::to_string(base + 3) + "/fd", "not a folder");                              // fd is a file
        fs::create_directories(proc.root / std::to_string(base + 4) / "fd");
        // These two links point at each other, so following either would fail. Reading their text
        // gives `gone` and `loop`, which are no sockets, and descriptor 3 beside them must still
        // be found.
        fs::create_symlink("gone", proc.root / std::to_string(base + 4) / "fd" / "loop");           // an fd link that loops
        fs::create_symlink("loop", proc.root / std::to_string(base + 4) / "fd" / "gone");
        proc.socket_fd(base + 4, 3, "socket:[111]");
        proc.socket_fd(base + 5, 3, "socket:[111]");
        expected[base + 4] = 1;
        expected[base + 5] = 1;
    }
    auto listeners = tcp_listeners(proc.root);
    ASSERT_TRUE(listeners) << listeners.error().message();
    std::map<std::int32_t, int> per_pid;
    for (auto const& l : *listeners)
        per_pid[l.pid] += 1;
    EXPECT_EQ(per_pid, expected);
}

TEST(TcpListeners, FindsARealSocketOfThisProcess)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so bind picks a free one and the test cannot clash with a port in use;
    // getsockname reads the choice back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Needed for the match: a socket that is only bound is not in the listening state.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto const port = ntohs(address.sin_port);

    auto listeners = tcp_listeners();
    ASSERT_TRUE(listeners);
    bool found = false;
    // The machine may have other listeners, so this looks for one exact match and does not count
    // them.
    for (auto const& l : *listeners)
        found = found || (l.pid == ::getpid() && l.port == port && l.addr.to_string() == "127.0.0.1");
    EXPECT_TRUE(found);
    ::close(fd);

    auto info = proc_info(::getpid());
    ASSERT_TRUE(info);
    // Relies on the name the test program is started under; renaming it means changing this text.
    EXPECT_NE(info->command.find("gw_sys_test"), std::string::npos) << info->command;
    EXPECT_EQ(info->ppid, ::getppid());
    EXPECT_TRUE(info->cwd);
}

}

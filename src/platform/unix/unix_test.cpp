/*
 * Runs the helpers of platform::unix against the real system: environment lookups, private writes
 * in fresh directories, and connects to sockets that are really bound. Tests with many cases walk
 * a table of rows and put the row's name in a SCOPED_TRACE, so a failure tells which case broke.
 * Whatever a test changes for the process, such as environment, file mask or listening sockets, is
 * held by an object whose destructor undoes it. The connect tests drive the coroutines on an
 * io_context and compare counts of open descriptors around failed connects to show that none is
 * left behind.
 */
#include "platform/unix/unix.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/unix/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::unix::IoError;

using platform::unix::testing::ScopedEnv;

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X characters, so it needs a string of its
        // own that it may change.
        std::string pattern = (fs::temp_directory_path() / "unix_test.XXXXXX").native();
        char* made = ::mkdtemp(pattern.data());
        // A constructor that throws gets no destructor call, so remove_all never runs on an empty
        // path.
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        m_path = made;
    }
    ~TempDir()
    {
        // With an error code a failed removal is passed over; an exception leaving a destructor
        // would end the program.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Sets the file-creation mask for one test.
class ScopedUmask {
public:
    // umask sets the new mask and returns the old one in one call. The mask belongs to the whole
    // process, so files made by other threads during this object's life are affected too.
    explicit ScopedUmask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// A file that cannot be opened reads as an empty string. The overlapping-writes test relies on
// this while its target does not exist yet.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_plain_file(fs::path const& path, std::string const& bytes, mode_t mode)
{
    // The stream is a temporary, so the bytes are flushed and the file closed by the end of this
    // statement. The mode is set afterwards, which lets a read-only mode such as 0400 be asked for
    // and keeps the file mask out of the result.
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t mode_of(fs::path const& path)
{
    // lstat looks at the entry itself, so a symbolic link in the target's place would not pass
    // with the mode of the file it points to.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// Comparing the full set of names makes a temporary file left behind fail the test, whatever it is
// called.
std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().native());
    return names;
}

std::size_t open_descriptors()
{
    // Listing the directory opens a descriptor that is counted as well. Each call has this same
    // extra one, so only the comparison of two counts means anything.
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Fixed answers of the type AccountHomeLookup, so that the expected directories do not depend on
// the account that runs the tests.
std::optional<fs::path> no_account_home() { return std::nullopt; }
std::optional<fs::path> account_home_acct() { return fs::path("/acct"); }

std::string const FFFD = "\xEF\xBF\xBD";

TEST(IoError, TextOfEachKind)
{
    struct Row {
        char const* name;
        IoError error;
        std::string text;
    };
    // The numbers and texts are those of Linux: ENOENT is 2 and ECONNREFUSED is 111.
    std::vector<Row> const rows = {
        { "no such file", IoError::from_os(ENOENT), "No such file or directory (os error 2)" },
        { "refused", IoError::from_os(ECONNREFUSED), "Connection refused (os error 111)" },
        { "write zero", IoError::custom(IoError::Kind::write_zero, "failed to write whole buffer"),
            "failed to write whole buffer" },
        { "made by the program", IoError::custom(IoError::Kind::permission_denied, "x did not retain mode 0600"),
            "x did not retain mode 0600" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.to_string(), row.text);
    }
    EXPECT_EQ(IoError::from_os(ENOENT).os_error(), ENOENT);
    // A program's own error stores 0 as its number; os_error must give nothing here, not that 0.
    EXPECT_EQ(IoError::custom(IoError::Kind::invalid_input, "x").os_error(), std::nullopt);
}

TEST(DisplayText, ReplacesEachBrokenSequenceOnce)
{
    struct Row {
        char const* name;
        std::string bytes;
        std::string text;
    };
    // Two literals are split before "b" because a hex escape takes in every hex digit that
    // follows. For the cut sequence, E2 asks for three bytes, 82 fits and "b" does not, so two
    // bytes become one U+FFFD and "b" stays. For the surrogate, ED allows at most 9F next, so A0
    // breaks it after one byte; A0 and 80 then stand alone, which makes three.
    std::vector<Row> const rows = {
        { "plain", "/home/u", "/home/u" },
        { "multi-byte kept", "/h\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/h\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80" },
        { "stray byte", "a\xFF" "b", "a" + FFFD + "b" },
        { "cut sequence counts once", "a\xE2\x82" "b", "a" + FFFD + "b" },
        { "lone continuation bytes", "\x80\x80", FFFD + FFFD },
        { "overlong form", "\xC0\xAF", FFFD + FFFD },
        { "surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD },
        { "beyond the last code point", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD },
        { "cut at the end", "x\xF0\x9F\x98", "x" + FFFD },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::unix::display_text(row.bytes), row.text);
    }
}

TEST(LocalGatewayDataDir, FromTheEnvironment)
{
    struct Row {
        char const* name;
        std::optional<std::string> gw_data_dir;
        std::optional<std::string> home;
        std::optional<std::string> xdg_data_home;
        platform::unix::detail::AccountHomeLookup account;
        std::string dir;
    };
    // An empty GW_DATA_DIR counts as set, while an empty HOME counts as missing and leads to the
    // account lookup. The rows with a usable HOME pass no_account_home, so a directory from the
    // account entry could not go unnoticed there. Without any home the base is ".", hence the
    // leading "./".
    std::vector<Row> const rows = {
        { "set", "/srv/gw", "/home/u", std::nullopt, no_account_home, "/srv/gw" },
        { "empty is used", "", "/home/u", std::nullopt, no_account_home, "" },
        { "relative is kept", "rel/gw", "/home/u", std::nullopt, no_account_home, "rel/gw" },
        { "not UTF-8 is ignored", "/srv/\xFF", "/home/u", std::nullopt, no_account_home,
            "/home/u/.local/share/vozozor-gateway" },
        { "home", std::nullopt, "/home/u", std::nullopt, no_account_home, "/home/u/.local/share/vozozor-gateway" },
        { "XDG_DATA_HOME plays no part", std::nullopt, "/home/u", "/data", no_account_home,
            "/home/u/.local/share/vozozor-gateway" },
        { "no HOME: account entry", std::nullopt, std::nullopt, std::nullopt, account_home_acct,
            "/acct/.local/share/vozozor-gateway" },
        { "empty HOME: account entry", std::nullopt, "", std::nullopt, account_home_acct,
            "/acct/.local/share/vozozor-gateway" },
        { "no home at all", std::nullopt, std::nullopt, std::nullopt, no_account_home,
            "./.local/share/vozozor-gateway" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so the variables are restored before the next one. A nullopt in
        // the row unsets the variable, which keeps the settings of the machine out of the result.
        ScopedEnv env;
        env.set("GW_DATA_DIR", row.gw_data_dir);
        env.set("HOME", row.home);
        env.set("XDG_DATA_HOME", row.xdg_data_home);
        EXPECT_EQ(platform::unix::detail::local_gw_data_dir(row.account).native(), row.dir);
    }
}

TEST(LocalEndpoint, SocketPathAsDisplayText)
{
    struct Row {
        char const* name;
        std::optional<std::string> gw_data_dir;
        std::optional<std::string> home;
        std::string endpoint;
    };
    // Joining an empty directory with "gw.sock" adds no slash, which gives the relative name. In
    // the last row the byte FF comes through HOME, where it is not rejected as in GW_DATA_DIR, and
    // is replaced only when the path becomes text.
    std::vector<Row> const rows = {
        { "set", "/srv/gw", std::nullopt, "/srv/gw/gw.sock" },
        { "empty: relative to the working directory", "", std::nullopt, "gw.sock" },
        { "home", std::nullopt, "/home/u", "/home/u/.local/share/vozozor-gateway/gw.sock" },
        { "home not UTF-8", std::nullopt, "/home/\xFFu", "/home/" + FFFD + "u/.local/share/vozozor-gateway/gw.sock" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env;
        env.set("GW_DATA_DIR", row.gw_data_dir);
        env.set("HOME", row.home);
        EXPECT_EQ(platform::unix::local_endpoint(), row.endpoint);
    }
}

TEST(HomeDir, FallsBackToTheAccountEntryOfTheRealUser)
{
    passwd const* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // getpwuid returns storage that a later lookup may overwrite, so the directory is copied at
    // once.
    std::string const recorded = entry->pw_dir;
    for (std::optional<std::string> home : { std::optional<std::string>(), std::optional<std::string>("") }) {
        SCOPED_TRACE(home ? "empty HOME" : "no HOME");
        ScopedEnv env;
        env.set("HOME", home);
        EXPECT_EQ(platform::unix::home_dir(), fs::path(recorded));
    }
    ScopedEnv env;
    env.set("HOME", "/home/u");
    EXPECT_EQ(platform::unix::home_dir(), fs::path("/home/u"));
}

TEST(PrivateWrite, TemporaryNameFollowsTheTarget)
{
    std::string const pid = std::to_string(::getpid());
    struct Row {
        char const* name;
        std::string target;
        std::string temporary;
    };
    // "/" has an empty final component and ".." is not used as a name, so both get only the
    // suffix, placed in the parent path: "/" and "/a/b". The number 7 is passed in and does not
    // touch the process's counter.
    std::vector<Row> const rows = {
        { "relative", "telemetry.json", "telemetry.json.tmp." + pid + ".7" },
        { "absolute", "/a/b/x.json", "/a/b/x.json.tmp." + pid + ".7" },
        { "root", "/", "/.tmp." + pid + ".7" },
        { "ends in ..", "/a/b/..", "/a/b/.tmp." + pid + ".7" },
        { "name not UTF-8", "/a/x\xFF", "/a/x" + FFFD + ".tmp." + pid + ".7" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::unix::detail::private_write_temporary(row.target, 7).native(), row.temporary);
    }
}

TEST(PrivateWrite, EndsWithMode0600UnderEveryMask)
{
    struct Row {
        char const* name;
        mode_t umask;
        std::optional<mode_t> existing; // mode of an earlier target, if any
    };
    // The mask 0277 turns the requested 0600 into 0400 at creation, and 0777 turns it into 0;
    // fchmod, which ignores the mask, brings back 0600. The rows with an earlier target show that
    // its mode is not inherited and that a read-only file can be replaced, since a rename needs
    // write permission on the directory, not on the file.
    std::vector<Row> const rows = {
        { "new, mask 022", 022, std::nullopt },
        { "new, mask 077", 077, std::nullopt },
        { "new, mask without owner write", 0277, std::nullopt },
        { "new, mask without any bit", 0777, std::nullopt },
        { "replaces a 0644 file", 022, 0644 },
        { "replaces a 0400 file", 022, 0400 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path const target = dir.path() / "x.json";
        if (row.existing)
            write_plain_file(target, "old content", *row.existing);
        {
            // The block ends the mask before the checks, so it covers the write alone. The earlier
            // target above is made before it starts.
            ScopedUmask mask(row.umask);
            auto written = platform::unix::write_private_file(target, "{\"a\": 1}");
            ASSERT_TRUE(written.has_value()) << written.error().to_string();
        }
        EXPECT_EQ(read_file(target), "{\"a\": 1}");
        EXPECT_EQ(mode_of(target), 0600);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string> { "x.json" });
    }
}

TEST(PrivateWrite, RemovesAStaleTemporaryWithoutFollowingIt)
{
    TempDir dir;
    fs::path const target = dir.path() / "telemetry.json";
    fs::path const victim = dir.path() / "victim";
    write_plain_file(victim, "keep me", 0644);

    // Reads the number the next write will take without using it up, so the link can be placed
    // under exactly that temporary name. No other private write may run in this process between
    // here and the call below.
    auto const sequence = platform::unix::detail::next_private_write_sequence();
    fs::path const stale = platform::unix::detail::private_write_temporary(target, sequence);
    fs::create_symlink(victim, stale);

    auto written = platform::unix::write_private_file(target, "new");
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(read_file(target), "new");
    // The link itself was unlinked. Had the write opened the file through it, the victim would now
    // hold "new".
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string> { "telemetry.json", "victim" }));
}

TEST(PrivateWrite, FailuresLeaveNothingBehind)
{
    struct Row {
        char const* name;
        std::string relative_target; // inside the test directory
        IoError error;
    };
    // The lengths 8 and 11 are given because a literal would otherwise end at its NUL. The write
    // has to refuse such names itself: passed on as a C string, "a\0b.json" would act on a file
    // called "a".
    std::vector<Row> const rows = {
        { "directory missing", "missing/x.json", IoError::from_os(ENOENT) },
        { "NUL in the name", std::string("a\0b.json", 8),
            IoError::custom(IoError::Kind::invalid_input, "file name contained an unexpected NUL byte") },
        { "NUL in the directory", std::string("d\0ir/x.json", 11),
            IoError::custom(IoError::Kind::invalid_input, "file name contained an unexpected NUL byte") },
        // The rename fails: the temporary file must not stay behind.
        { "target is a directory", "taken", IoError::from_os(EISDIR) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Made for every row, though only the last one aims at it: renaming a file over a
        // directory fails with EISDIR, after the temporary file has been fully written.
        fs::create_directory(dir.path() / "taken");
        fs::path const target = dir.path().native() + "/" + row.relative_target;
        auto written = platform::unix::write_private_file(target, "bytes");
        ASSERT_FALSE(written.has_value());
        // Equality covers kind, number and message, so a right text with a wrong kind fails too.
        EXPECT_EQ(written.error(), row.error) << written.error().to_string();
        EXPECT_EQ(names_in(dir.path()), std::set<std::string> { "taken" });
    }
}

TEST(PrivateWrite, OverlappingWritesOfOneTargetStayWhole)
{
    TempDir dir;
    fs::path const target = dir.path() / "pairings.json";
    // 8 writers with 40 rounds each make 320 writes of the one target.
    constexpr int writers = 8;
    constexpr int rounds = 40;
    // Each writer has its own content, large enough that a write takes several calls' worth of
    // time and a mixed or cut file would show.
    auto content_of = [](int writer) { return std::string(256 * 1024 + writer, static_cast<char>('a' + writer)); };
    // The whole contents differ in letter and in length: writer 0 has 262144 times "a", writer 1
    // has 262145 times "b". A mixture or a cut file therefore equals none of them.
    std::set<std::string> wholes;
    for (int w = 0; w < writers; ++w)
        wholes.insert(content_of(w));

    std::atomic<bool> done { false };
    std::atomic<int> failures { 0 };
    std::vector<std::string> bad_reads;
    std::thread reader([&] {
        while (!done.load()) {
            std::string const seen = read_file(target);
            // An empty read is let pass because the target is absent until the first rename. At
            // most three bad reads are kept, with 16 bytes of each, to keep the failure text
            // short.
            if (!seen.empty() && !wholes.contains(seen) && bad_reads.size() < 3)
                bad_reads.push_back(seen.substr(0, 16) + "... (" + std::to_string(seen.size()) + " bytes)");
        }
    });
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writer assigns only its own element and needs no
    // lock.
    std::vector<std::string> errors(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::string const content = content_of(w);
            for (int r = 0; r < rounds; ++r) {
                auto written = platform::unix::write_private_file(target, content);
                if (!written) {
                    ++failures;
                    errors[w] = written.error().to_string();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Set only after the writers are joined, so the reader watches the whole run. The reader is
    // joined before bad_reads is looked at, because that vector has no lock.
    done = true;
    reader.join();

    // The text after << is evaluated only when the expectation fails. The same holds for
    // bad_reads.front() below, which is thus not called on an empty vector.
    EXPECT_EQ(failures.load(), 0) << "for example: " << [&] {
        for (auto const& e : errors)
            if (!e.empty())
                return e;
        return std::string();
    }();
    EXPECT_TRUE(bad_reads.empty()) << bad_reads.front();
    EXPECT_TRUE(wholes.contains(read_file(target)));
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string> { "pairings.json" });
}

// Runs one coroutine on an io_context of its own and gives its result.
template <class T>
T run(asio::awaitable<T> work)
{
    // This context ends when the function returns, so a result must not go on using it. A test
    // that needs a connected socket keeps a context of its own, as ConnectsOrGivesTheSystemsError
    // does.
    asio::io_context io;
    std::optional<T> result;
    // The optional lets T be a type without a default constructor. The lambda may capture by
    // reference because io.run() below returns only once the coroutine has no work left.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); }, asio::detached);
    io.run();
    return std::move(*result);
}

// A listening unix socket bound to `address` bytes (a first NUL byte for an abstract name).
class Listener {
public:
    explicit Listener(std::string const& address, bool listening = true)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, address.data(), address.size());
        // Counts exactly the bytes given, without a terminating NUL. In an abstract name each
        // counted byte is part of the name, so one more would bind a different address.
        socklen_t const length = offsetof(sockaddr_un, sun_path) + address.size();
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), length) != 0)
            throw std::runtime_error("bind failed: " + std::string(std::strerror(errno)));
        // With a backlog the system completes a connect before anyone accepts it, which lets one
        // thread connect first and accept afterwards.
        if (listening)
            ::listen(m_fd, 4);
        else
            close(); // leaves the socket file behind: a daemon that has gone
    }
    ~Listener() { close(); }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Makes a second call do nothing: a listener made with listening false is closed in the
        // constructor and again in the destructor, when the number may already belong to another
        // descriptor.
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

TEST(ConnectSocket, RefusesAddressesThatCannotBeBuilt)
{
    struct Row {
        char const* name;
        std::string path;
        std::string message;
    };
    // sun_path holds 108 bytes, and a path also needs its terminating NUL, so 107 is the longest
    // and "/" with 107 letters is one too many. The abstract name is measured without its first
    // NUL, and 108 is refused there too. The third path is both too long and broken by a NUL, and
    // the NUL is reported because it is checked first.
    std::vector<Row> const rows = {
        { "108 bytes", "/" + std::string(107, 'p'), "path must be shorter than SUN_LEN" },
        { "interior NUL", std::string("/tmp/a\0b", 8), "paths must not contain interior null bytes" },
        { "interior NUL is named before the length", "/" + std::string(150, 'p') + std::string(1, '\0'),
            "paths must not contain interior null bytes" },
        { "abstract name of 108 bytes", std::string(1, '\0') + std::string(108, 'n'),
            "abstract socket name must be shorter than SUN_LEN" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t const before = open_descriptors();
        auto connected = run(platform::unix::connect_socket(row.path));
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error(), IoError::custom(IoError::Kind::invalid_input, row.message));
        // The address is built before the socket is created, so a refusal here has opened nothing.
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(ConnectSocket, ConnectsOrGivesTheSystemsError)
{
    TempDir dir;
    // A path of exactly 107 bytes, the longest that fits with its terminating NUL.
    std::string longest = dir.path().native() + "/";
    // Fills up to the limit whatever the directory is called: "/tmp/unix_test.XXXXXX/" has 22
    // bytes and would get 85 letters.
    longest += std::string(107 - longest.size(), 'l');
    ASSERT_EQ(longest.size(), 107u);
    // Abstract names are not files, so the fresh directory does not keep two runs apart; the
    // process id does.
    std::string const abstract = std::string(1, '\0') + "unix_test." + std::to_string(::getpid());
    // 108 bytes with the first NUL fill sun_path completely; an abstract name needs no terminator,
    // so this must still be accepted as an address and fail only in the connect.
    std::string const abstract_longest = std::string(1, '\0') + std::string(107, 'q');

    Listener listening(dir.path() / "gw.sock");
    Listener at_longest(longest);
    Listener abstract_listening(abstract);
    Listener stale(dir.path() / "stale.sock", false);
    write_plain_file(dir.path() / "plain", "not a socket", 0644);

    struct Row {
        char const* name;
        std::string path;
        int listener_fd; // -1: the connect must fail
        std::optional<IoError> error;
    };
    // An empty path is passed on with the family alone as its address, so EINVAL comes from the
    // system, not from a check of the program.
    std::vector<Row> const rows = {
        { "listening", (dir.path() / "gw.sock").native(), listening.fd(), std::nullopt },
        { "listening at 107 bytes", longest, at_longest.fd(), std::nullopt },
        { "abstract, listening", abstract, abstract_listening.fd(), std::nullopt },
        { "abstract of 107 bytes, nobody there", abstract_longest, -1, IoError::from_os(ECONNREFUSED) },
        { "stale socket file", (dir.path() / "stale.sock").native(), -1, IoError::from_os(ECONNREFUSED) },
        { "nothing there", (dir.path() / "missing.sock").native(), -1, IoError::from_os(ENOENT) },
        { "a regular file", (dir.path() / "plain").native(), -1, IoError::from_os(ECONNREFUSED) },
        { "empty path", "", -1, IoError::from_os(EINVAL) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken while the listeners are already open, so after a failed connect the same number
        // must be found again.
        std::size_t const before = open_descriptors();
        asio::io_context io;
        std::optional<std::string> echoed;
        std::optional<IoError> error;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto connected = co_await platform::unix::connect_socket(row.path);
            // Must leave before the accept: rows that expect a failure have -1 as their listener.
            if (!connected) {
                error = connected.error();
                co_return;
            }
            // The stream is registered with the run time: bytes go both ways through it.
            int const peer = ::accept4(row.listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // The peer's calls block on the same thread, so the order matters. Four bytes fit the
            // socket's buffer, so "ping" is already there when the peer reads, and "pong" is
            // written before the coroutine waits for it. Reading first would wait forever.
            co_await asio::async_write(*connected, asio::buffer("ping", 4), asio::use_awaitable);
            char got[4] = {};
            EXPECT_EQ(::read(peer, got, 4), 4);
            EXPECT_EQ(::write(peer, "pong", 4), 4);
            std::string back(4, '\0');
            co_await asio::async_read(*connected, asio::buffer(back), asio::use_awaitable);
            echoed = std::string(got, 4) + "/" + back;
            ::close(peer); }, asio::detached);
        io.run();
        if (row.error) {
            EXPECT_EQ(error, row.error) << (error ? error->to_string() : "connected");
            EXPECT_EQ(open_descriptors(), before);
        } else {
            // error is dereferenced only when the expectation fails, and then it holds a value.
            EXPECT_EQ(error, std::nullopt) << error->to_string();
            EXPECT_EQ(echoed, "ping/pong");
        }
    }
}

}

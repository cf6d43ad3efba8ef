/*
 * Checks the app's relay key, the comparison with configured relays, the sign-in refusal and the
 * shared endpoint slot against real files and real loopback sockets. The key tests give
 * `load_or_make_key` a path in a temporary directory, then compare the returned key, the bytes on
 * disk and the captured log lines; one test goes through the process-wide cache instead. The
 * refusal test changes the process's signed-in flag and relay source, and leaves them signed out
 * and uninstalled. The slot tests run coroutines on the fixture's own `io_context`, which advances
 * only while `get` or `settles` runs it on the test's thread.
 */
#include "relay/relay.hpp"

#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::unix::testing::ScopedEnv;

// Owns a fresh directory and deletes it with its contents on destruction, so declare it before
// anything that still uses files in it.
class TempDir {
public:
    TempDir()
    {
        // `mkdtemp` writes the chosen name over the six X's in place, so it needs this writable
        // string, which holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "relaytest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir()
    {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor, which would end the process.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// The lines of the "relay" log target while it lives, as "level message".
class RelayLog {
public:
    // Saves the logger's sinks and level before the body replaces them. spdlog does not lock the
    // sink list, so create and destroy this while no other thread is logging to the target.
    RelayLog()
        : m_logger(logging::target("relay"))
        , m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256))
        , m_saved(m_logger->sinks())
        , m_level(m_logger->level())
    {
        // Level name, a space, then the message: a warning "x" is captured as "warning x", the
        // form the expected lines are written in.
        m_sink->set_pattern("%l %v");
        m_logger->sinks() = { m_sink };
        // Lowered to debug so that a test expecting no lines also rules out debug messages.
        m_logger->set_level(spdlog::level::debug);
    }
    ~RelayLog()
    {
        m_logger->sinks() = m_saved;
        m_logger->set_level(m_level);
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> lines;
        // Formatted lines carry their line ending, which is cut here. For a line of nothing else
        // the search gives `npos`, and `npos + 1` wraps to 0, leaving an empty string.
        for (auto line : m_sink->last_formatted())
            lines.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        return lines;
    }

private:
    // Must stay the first member: the saved sinks and level are initialised from it, and members
    // are initialised in declaration order.
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::vector<spdlog::sink_ptr> m_saved;
    spdlog::level::level_enum m_level;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// with the expected text rather than as an error.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are there for the next read.
void write_file(fs::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Permission bits alone, without the file type. A file that cannot be examined gives 0, which
// fails a comparison with 0600.
unsigned mode_of(fs::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

// For texts known to be valid: `value()` throws on one that does not parse, which fails the test.
p2p::RelayUrl url(std::string const& text)
{
    return p2p::RelayUrl::parse(text).value();
}

TEST(RelayKey, AFileThatHoldsAKeyIsReadAndAnyOtherIsReplaced)
{
    auto const known = p2p::SecretKey::generate();
    auto const hex = known.to_hex();
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        char const* name;
        std::optional<std::string> content; // none: no file
        bool keeps_the_key;
        // Looked at only in rows that replace the key. A missing file and one that is not UTF-8
        // are both replaced without the warning.
        bool warns;
    };
    // The rows stand on both sides of the 64-digit rule: dropping the first digit gives 63, adding
    // an "a" gives 65, and 64 times "z" has the right length but the wrong characters.
    Case const cases[] = {
        { "no file", std::nullopt, false, false },
        { "as written", hex + "\n", true, false },
        { "white space and CRLF around it", " \t" + hex + "\r\n", true, false },
        { "upper-case digits", upper, true, false },
        { "63 digits", hex.substr(1), false, true },
        { "65 digits", hex + "a", false, true },
        { "empty", "", false, true },
        { "not hexadecimal", std::string(64, 'z'), false, true },
        { "far too long", std::string(8192, 'a'), false, true },
        { "not UTF-8", "\xff\xfe" + hex, false, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto const path = dir.path() / "relay.key";
        if (row.content)
            write_file(path, *row.content);
        // One capture per row, started after the file is written, so lines of earlier rows cannot
        // leak in.
        RelayLog log;
        auto key = relay::detail::load_or_make_key(path);
        ASSERT_TRUE(key.has_value()) << key.error();
        // Taken before the second load further down, so these are the lines of the first load
        // alone.
        auto const lines = log.lines();
        if (row.keeps_the_key) {
            EXPECT_EQ(key->public_key(), known.public_key());
            EXPECT_EQ(read_file(path), *row.content) << "a key that loads is never rewritten";
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // The 65-digit and non-UTF-8 rows contain the whole known key, so this also shows that a
        // key is not picked out of a longer text.
        EXPECT_NE(key->public_key(), known.public_key());
        // A new key is 64 lower-case digits and a line feed, private to the user.
        EXPECT_EQ(read_file(path), key->to_hex() + "\n");
        // `write_file` leaves the mode to the umask, which usually lets others read, so a replaced
        // file must not keep the old mode.
        EXPECT_EQ(mode_of(path), 0600u);
        // Order matters: the warning precedes the new key's line. The warning names the full path,
        // the other line just the file name.
        std::vector<std::string> expected;
        if (row.warns)
            expected.push_back("warning relay key does not parse; making a new one path=" + path.string());
        expected.push_back("info made a relay key id=" + key->public_key().to_string() + " file=relay.key");
        EXPECT_EQ(lines, expected);
        // The next run reads the same key back.
        auto again = relay::detail::load_or_make_key(path);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->public_key(), key->public_key());
    }
}

// A plain file stands where a directory is needed, which gives "Not a directory" even to root,
// whom permission bits would not stop. The errors say "saving", so failing to open the file for
// this reason counts as having no key yet.
TEST(RelayKey, AKeyThatCannotBeSavedIsAnErrorAndNothingIsWritten)
{
    TempDir dir;
    write_file(dir.path() / "file", "x");
    struct Case {
        char const* name;
        fs::path path;
        std::string error;
    };
    Case const cases[] = {
        { "the directory cannot be made", dir.path() / "file" / "sub" / "relay.key", "saving relay.key: Not a directory (os error 20)" },
        { "the file cannot be written", dir.path() / "file" / "relay.key", "saving relay.key: Not a directory (os error 20)" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto key = relay::detail::load_or_make_key(row.path);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), row.error);
    }
    // The file in the way must survive the attempt to make a directory of it.
    EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

TEST(RelayKey, AReadThatFailsOnTheWayKeepsTheFileAndItsKey)
{
    struct Case {
        char const* name;
        int error;
        std::string text;
    };
    Case const cases[] = {
        { "an I/O error", EIO, "reading relay.key: Input/output error (os error 5)" },
        { "out of memory", ENOMEM, "reading relay.key: Cannot allocate memory (os error 12)" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto const path = dir.path() / "relay.key";
        auto const known = p2p::SecretKey::generate();
        write_file(path, known.to_hex() + "\n");
        RelayLog log;
        // Arms one failure, used up by the load on the next line; the later load reads the file
        // for real.
        relay::detail::fail_next_read_for_testing(row.error);
        auto failed = relay::detail::load_or_make_key(path);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), row.text);
        EXPECT_EQ(read_file(path), known.to_hex() + "\n") << "the identity on disk stays";
        // Neither the warning nor the new key's line: the failed read must not lead on to making a
        // key.
        EXPECT_TRUE(log.lines().empty());
        // Once the fault has passed, the same identity loads.
        auto again = relay::detail::load_or_make_key(path);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->public_key(), known.public_key());
    }
}

// On Linux a directory can be opened for reading and the read itself then fails, so this is the
// "reading" error that leaves the path alone, not the case of a missing file.
TEST(RelayKey, AFolderInThePlaceOfTheFileIsNoKeyAndIsLeftAlone)
{
    TempDir dir;
    auto const path = dir.path() / "relay.key";
    fs::create_directory(path);
    RelayLog log;
    auto key = relay::detail::load_or_make_key(path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), "reading relay.key: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(log.lines().empty());
}

TEST(RelayKey, ConcurrentFirstCallersEndWithTheSameKey)
{
    TempDir dir;
    // The parent directory does not exist yet, so the threads race to make it as well as the key.
    auto const path = dir.path() / "nested" / "relay.key";
    // Sized before the threads start: each thread writes its own element without a lock, and no
    // reference moves. The results are read after the joins.
    std::vector<std::optional<p2p::EndpointId>> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&id, &path] {
            if (auto key = relay::detail::load_or_make_key(path))
                id = key->public_key();
        });
    for (auto& thread : threads)
        thread.join();
    for (auto const& id : ids) {
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, *ids.front());
    }
    // The first 64 characters parse to a key whose text and one line feed make up the whole file,
    // so no second key was appended by another thread.
    EXPECT_EQ(read_file(path), p2p::SecretKey::parse(read_file(path).substr(0, 64))->to_hex() + "\n");
}

// The process-wide key is cached once it has been made: only this test touches it.
TEST(RelayKey, ClientIdsAreEmptyUntilAKeyCanBeMadeThenStayTheSame)
{
    TempDir dir;
    write_file(dir.path() / "file", "x");
    ScopedEnv env;
    {
        // This failing part has to come first: once a key is cached, the directory is no longer
        // consulted.
        env.set("GW_CLIENT_DATA_DIR", (dir.path() / "file" / "client").string());
        RelayLog log;
        EXPECT_TRUE(relay::client_ids().empty());
        EXPECT_EQ(log.lines(),
            std::vector<std::string> { "warning no relay key for this app err=saving relay.key: Not a directory (os error 20)" });
    }
    // A later call tries again.
    env.set("GW_CLIENT_DATA_DIR", (dir.path() / "client").string());
    auto ids = relay::client_ids();
    ASSERT_EQ(ids.size(), 1u);
    // Trimmed because the saved text ends in a line feed.
    auto const saved = p2p::SecretKey::parse(pairings::trim_whitespace(read_file(dir.path() / "client" / "relay.key")));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(ids.front(), saved->public_key());
    EXPECT_EQ(relay::client_id_texts(), std::vector<std::string> { saved->public_key().to_string() });

    // Neither another directory nor a changed file moves the cached key.
    env.set("GW_CLIENT_DATA_DIR", (dir.path() / "elsewhere").string());
    // Another valid key, so a reread of the file would give a different id instead of an error.
    write_file(dir.path() / "client" / "relay.key", p2p::SecretKey::generate().to_hex() + "\n");
    EXPECT_EQ(relay::client_ids(), ids);
    EXPECT_EQ(relay::app_key()->public_key(), ids.front());
    // That the new directory was not even created shows the cached key is returned without
    // touching the file system there.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Passes the list explicitly, so the result does not depend on the source installed for the
// process.
TEST(KestraneRelay, ComparesWithEachConfiguredRelay)
{
    struct Case {
        char const* name;
        std::vector<std::string> configured;
        std::string url;
        bool expected;
    };
    Case const cases[] = {
        { "the same relay", { "https://relay.example.com/" }, "https://relay.example.com", true },
        { "configured without the root slash", { "https://relay.example.com" }, "https://relay.example.com/", true },
        { "case and default port", { "HTTPS://Relay.Example.com:443" }, "https://relay.example.com", true },
        { "another port", { "https://relay.example.com:8443" }, "https://relay.example.com", false },
        { "another host", { "https://relay.example.com" }, "https://relay.example.org", false },
        { "the second of two", { "https://a.example.com", "https://b.example.com" }, "https://b.example.com", true },
        { "a text that is no URL matches nothing", { "https://relay example.com" }, "https://relay.example.com", false },
        { "a text that is no URL is passed over", { "https://relay example.com", "https://relay.example.com" }, "https://relay.example.com", true },
        { "nothing configured", {}, "https://relay.example.com", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(relay::is_kestrane_relay(url(row.url), row.configured), row.expected);
    }
}

// A pairing string for a random machine id. Without a token the field is left out; an empty token
// is written as an empty field, so the two cases reach the parser differently.
std::string pairing(std::vector<std::string> const& relays, std::optional<std::string> token)
{
    nlohmann::json payload { { "id", p2p::SecretKey::generate().public_key().to_string() }, { "relays", relays } };
    if (token)
        payload["token"] = *token;
    return "kestranep2p1:" + pairings::encode_base64url(payload.dump());
}

TEST(PairingRefusal, SignedOutNeedsNoRelayOfOursAndAToken)
{
    relay::install_configured_relays([] { return std::vector<std::string> { "https://relay.kestrane.example" }; });
    EXPECT_TRUE(relay::is_kestrane_relay(url("https://relay.kestrane.example/")));
    struct Case {
        char const* name;
        bool signed_in;
        std::string pairing;
        bool refused;
    };
    // Signed out, a row is refused when it has no token or when any relay is ours: the second row
    // has a token and one foreign relay, but its other relay matches, so it is refused. The last
    // row does not decode, so there is no machine to refuse.
    Case const cases[] = {
        { "token, foreign relays", false, pairing({ "https://relay.other.example" }, "t"), false },
        { "token, one of ours among foreign", false, pairing({ "https://relay.other.example", "https://relay.kestrane.example/" }, "t"), true },
        { "no token", false, pairing({ "https://relay.other.example" }, std::nullopt), true },
        { "an empty token is none", false, pairing({ "https://relay.other.example" }, ""), true },
        { "signed in, no token", true, pairing({ "https://relay.other.example" }, std::nullopt), false },
        { "signed in, ours", true, pairing({ "https://relay.kestrane.example" }, "t"), false },
        { "no pairing at all", false, "kestranep2p1:%%%", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        relay::SIGNED_IN.store(row.signed_in);
        auto refusal = relay::pairing_refusal(row.pairing);
        if (row.refused)
            EXPECT_EQ(refusal, std::optional<std::string>("Sign in to reach machines over the Kestrane relay"));
        else
            EXPECT_EQ(refusal, std::nullopt);
    }
    // The flag belongs to the whole process, so it is put back for the tests that run later.
    relay::SIGNED_IN.store(false);

    // With no relay configured, a token is all a signed-out dial needs.
    relay::install_configured_relays(nullptr);
    EXPECT_EQ(relay::pairing_refusal(pairing({ "https://relay.kestrane.example" }, "t")), std::nullopt);
    // The token rule holds without any configured relay: a machine reached through the account
    // still needs one signed in.
    EXPECT_TRUE(relay::pairing_refusal(pairing({ "https://relay.kestrane.example" }, std::nullopt)).has_value());
}

// --- the endpoint slot

struct SlotFixture : ::testing::Test {
    // Port 0 lets the system pick a free port, so two live endpoints have different addresses. The
    // tests rely on this to tell one shared endpoint from two.
    SlotFixture()
    {
        options.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
        options.direct_paths = false;
    }

    // The slot holds a mutex and cannot be moved, so it is built directly in the caller's
    // variable. It takes a copy of `options` here: later changes need a new slot, whereas
    // `key_error` is read at each request for the key.
    relay::EndpointSlot make_slot()
    {
        return relay::EndpointSlot(io.get_executor(), [this]() -> std::expected<p2p::SecretKey, std::string> {
            ++key_calls;
            if (key_error)
                return std::unexpected(*key_error);
            return key;
        }, options);
    }

    // Runs the call to its end; the endpoint's own timers keep the context busy afterwards, so it
    // is stopped rather than run dry.
    std::expected<p2p::Endpoint, std::string> get(relay::EndpointSlot& slot, std::vector<p2p::RelayUrl> relays)
    {
        std::optional<std::expected<p2p::Endpoint, std::string>> result;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            result = co_await slot.endpoint(relays);
            io.stop();
        }, asio::detached);
        // Clears the stopped state the previous call left behind; without it the run below would
        // return at once.
        io.restart();
        // The limit turns a call that hangs into an error result instead of a stuck test.
        io.run_for(std::chrono::seconds(10));
        if (!result)
            return std::unexpected(std::string("the call did not finish"));
        return std::move(*result);
    }

    // Runs the context until `done` holds, at most a few seconds.
    bool settles(std::function<bool()> const& done)
    {
        io.restart();
        // At most 500 slices of 10 ms, about 5 seconds. The condition is checked between slices on
        // the thread that runs the coroutines, so it can read their results without a lock.
        for (int i = 0; i < 500 && !done(); ++i)
            io.run_for(std::chrono::milliseconds(10));
        return done();
    }

    asio::io_context io;
    p2p::Options options;
    p2p::SecretKey key = p2p::SecretKey::generate();
    // While set, the key source fails with this text; resetting it lets the same slot succeed
    // later.
    std::optional<std::string> key_error;
    // Counts requests to the key source, failed ones included.
    int key_calls = 0;
    // Loopback ports where no relay answers: the endpoint keeps trying them, which is all it needs.
    p2p::RelayUrl a = url("http://127.0.0.1:9/");
    p2p::RelayUrl b = url("http://127.0.0.1:19/");
};

TEST_F(SlotFixture, BuildsOnceAndOnlyEverAddsRelays)
{
    auto slot = make_slot();
    auto first = get(slot, { a });
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->id(), key.public_key());
    EXPECT_EQ(slot.relays(), std::vector<p2p::RelayUrl> { a });

    auto second = get(slot, { a, b });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->local_address(), first->local_address());
    EXPECT_EQ(slot.relays(), (std::vector<p2p::RelayUrl> { a, b }));

    // The same relay as `a` without the root slash, so the list must not grow.
    auto third = get(slot, { url("http://127.0.0.1:9") });
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->local_address(), first->local_address());
    EXPECT_EQ(slot.relays(), (std::vector<p2p::RelayUrl> { a, b }));
    // Adding relays to a built endpoint does not ask for the key again.
    EXPECT_EQ(key_calls, 1);
    // The slot's list changes at once, the endpoint's own list later on its strand, hence the
    // wait. The handle from the first call sees `b` too, since the handles share one endpoint.
    EXPECT_TRUE(settles([&] { return first->relays() == std::vector<p2p::RelayUrl> { a, b }; }));
}

TEST_F(SlotFixture, AnEndpointBuiltWithoutRelaysGainsThemLater)
{
    auto slot = make_slot();
    auto bare = get(slot, {});
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_TRUE(bare->relays().empty());
    // A repeat within one call is dropped as well: b, a, b becomes b, a, in order of first
    // appearance.
    auto later = get(slot, { b, a, b });
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(slot.relays(), (std::vector<p2p::RelayUrl> { b, a }));
    // The endpoint takes them on its own strand, ahead of anything asked of it later.
    EXPECT_TRUE(settles([&] { return bare->relays() == std::vector<p2p::RelayUrl> { b, a }; }));
}

TEST_F(SlotFixture, ConcurrentFirstCallsShareOneEndpoint)
{
    auto slot = make_slot();
    // The outer optional tells whether a call has finished, the inner result whether it succeeded.
    // The vector keeps its size, so the coroutines' references to its cells stay valid.
    std::vector<std::optional<std::expected<p2p::Endpoint, std::string>>> got(4);
    for (auto& cell : got)
        asio::co_spawn(io, [&slot, &cell, this]() -> asio::awaitable<void> {
            std::vector<p2p::RelayUrl> relays { a };
            cell = co_await slot.endpoint(relays);
        }, asio::detached);
    EXPECT_TRUE(settles([&] { return std::all_of(got.begin(), got.end(), [](auto const& cell) { return cell.has_value(); }); }));
    for (auto const& cell : got) {
        ASSERT_TRUE(cell && *cell);
        EXPECT_EQ((*cell)->local_address(), (*got.front())->local_address());
    }
    // A single request shows that the other three calls waited for the first build instead of
    // starting their own.
    EXPECT_EQ(key_calls, 1);
}

TEST_F(SlotFixture, AFailedBuildLeavesTheSlotEmptyForTheNextCall)
{
    auto slot = make_slot();
    // Set after the slot was made, which works because the key source looks at it when called.
    key_error = "saving relay.key: Permission denied (os error 13)";
    auto no_key = get(slot, { a });
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), *key_error);
    EXPECT_TRUE(slot.relays().empty());

    // A port another socket holds cannot be bound.
    key_error.reset();
    // Holds a port the system chose, so binding the slot's endpoint to the same address must fail.
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    options.bind = taken.local_endpoint();
    auto busy_slot = make_slot();
    auto unbound = get(busy_slot, { a });
    ASSERT_FALSE(unbound.has_value());
    EXPECT_TRUE(unbound.error().starts_with("could not bind the peer-to-peer endpoint: ")) << unbound.error();
    EXPECT_TRUE(busy_slot.relays().empty());

    taken.close();
    // The same slot again, now that the port is free: the failed build left nothing behind that
    // blocks a new one.
    auto bound = get(busy_slot, { a });
    ASSERT_TRUE(bound.has_value()) << bound.error();
    EXPECT_EQ(bound->local_address(), options.bind);
    EXPECT_EQ(busy_slot.relays(), std::vector<p2p::RelayUrl> { a });
    // Three requests: the one that failed, the one before the failed bind and the one before the
    // successful bind. The slot does not keep a key from a build that failed.
    EXPECT_EQ(key_calls, 3);
}

}

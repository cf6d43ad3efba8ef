// The gateway client reaches the stand-in daemon `gw` peer-to-peer, across processes: `gw p2p
// --enable` prints the pairing string, `gw serve` listens through the stand-in relay `kest_relay`,
// and the app's dial (through an endpoint slot of the test's own, with its own key) authenticates
// with the pairing token or in account mode, and relays a request. Wrong tokens, devices outside
// the account, signed-out account dials and wrong keys are refused with their texts.
#include "events/gw_events.hpp"
#include "gateway/commands.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "pairings/pairing_string.hpp"
#include "relay/relay.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::testing::eventually;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, not as an error. SetUp's
// polling counts on that, as the relay's log may not exist yet on the first pass.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written beside and renamed, so that the relay never reads half a list.
void write_admission(fs::path const& path, std::vector<p2p::EndpointId> const& ids)
{
    auto const temporary = path.string() + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename; otherwise the
        // renamed file could still lack its last lines.
        std::ofstream out(temporary);
        for (auto const& id : ids)
            out << id.to_string() << "\n";
    }
    fs::rename(temporary, path);
}

// The last line that is not empty, without its newline; text that is empty or all newlines gives
// an empty string. For "a\nkey\n" the last other character is at 4 and the newline before it at 1,
// so the result is the 3 characters from 2: "key".
std::string last_line(std::string const& text)
{
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return {};
    auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The relay, the daemon and the app's keys, shared by the rows of a test.
class GatewayOverRelay : public ::testing::Test {
protected:
    // The order matters: the relay's port must be known before the pairing can name its URL, and
    // the daemon's id is known only from the pairing, so the relay's list is written a second time
    // before the daemon starts. A failed ASSERT here makes gtest skip the test body, but TearDown
    // still runs.
    void SetUp() override
    {
        admitted = dir.path() / "admitted";
        write_admission(admitted, { app.public_key(), stranger.public_key() });
        relay_child = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("kest_relay").string(), "--listen", "127.0.0.1:0", "--admit",
                admitted.string() },
            std::map<std::string, std::string> {}, dir.path() / "relay.log");
        std::string listening;
        for (int i = 0; i < 3000 && listening.empty(); ++i) { // 30 s: a loaded machine starts it slowly
            auto log = read_file(dir.path() / "relay.log");
            // The line counts only once its newline is there. Without that check a half-written
            // log could give a cut-off port, such as 41 out of 4100.
            if (auto at = log.find("listening on "); at != std::string::npos && log.find('\n', at) != std::string::npos)
                listening = log.substr(at, log.find('\n', at) - at);
            else
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(listening.empty()) << read_file(dir.path() / "relay.log");
        relay_url = "http://127.0.0.1:" + listening.substr(listening.rfind(':') + 1);

        // The daemon's pairing, with this app's id as a device of the account.
        auto enabled = test_support::run_program({ test_support::built_program("gw").string(), "p2p", "--enable", "--data-dir",
                                                     gw_dir().string(), "--relay-url", relay_url, "--account-client",
                                                     app.public_key().to_string() },
            {}, 10s);
        ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
        pairing_text = last_line(enabled.out);
        auto parsed = pairings::parse_pairing(pairing_text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error() << " in " << enabled.out;
        pairing.emplace(std::move(*parsed));
        // The daemon's id joins the list while the relay is already running, so the relay has to
        // take the change from the file without a restart.
        write_admission(admitted, { app.public_key(), stranger.public_key(), pairing->id });

        // Nothing waits for the daemon to come up. connect() allows for that by passing over the
        // failures a dial meets while the relay does not know the daemon yet.
        daemon = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("gw").string(), "serve", "--data-dir", gw_dir().string() },
            std::map<std::string, std::string> {}, dir.path() / "serve.log");
    }

    void TearDown() override
    {
        // The dialer and the signed-in flag belong to the whole process, not to the fixture, so
        // they are put back here lest one test's state decide the next one's. connect() clears the
        // dialer too, but not when an exception leaves it early.
        gateway::install_p2p_dialer(nullptr);
        relay::SIGNED_IN.store(false);
    }

    fs::path gw_dir() const { return dir.path() / "gw"; }
    // Usable only after SetUp has filled `pairing`. The manager's connect and the later request
    // must be given the same id, as the request finds its connection by it.
    std::string host_id() const { return "p2p:" + pairing->id.to_string(); }

    gateway::P2pTarget target(std::optional<std::string> token) const
    {
        std::vector<std::string> relays;
        for (auto const& url : pairing->relays)
            relays.push_back(url.text());
        return gateway::P2pTarget { pairing->id.bytes(), relays, std::move(token) };
    }

    // Connects the host with `key` as the app's identity and waits for the connection or its
    // first refusal; then, when connected, relays one request.
    struct Outcome {
        // At most one of `connected` and `refused` is set, and neither is when the wait runs out
        // without an answer. `listed` stays empty unless the host connected and a request was
        // asked for.
        std::optional<json> connected;
        std::optional<json> refused; // the params of the first gateway.connection_error
        std::optional<std::expected<std::string, json>> listed;
    };

    Outcome connect(p2p::SecretKey const& key, gateway::P2pTarget target, bool with_request = true)
    {
        asio::io_context io;
        auto options = p2p::Options {};
        options.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        relay::EndpointSlot slot(io.get_executor(), [key] { return std::expected<p2p::SecretKey, std::string>(key); }, options);
        // The installed dialer refers to `slot`, a local of this function, so it must be taken out
        // again before the function returns.
        gateway::install_p2p_dialer(std::make_shared<relay::GatewayDialer>(
            [&slot](std::vector<p2p::RelayUrl> relays) { return slot.endpoint(std::move(relays)); }));
        gateway::GatewayManager manager(io.get_executor());
        auto sink = std::make_shared<RecordingSink>();
        Outcome outcome;
        // Until the daemon is at the relay, dials to it fail as unknown there and are retried:
        // only other failures, or any for an id that is not the daemon's, are the answer.
        bool const dials_the_daemon = target.id == pairing->id.bytes();
        // Looks through the recorded errors afresh on every poll. For the daemon's own id, a "does
        // not know the peer" error followed by a wrong-token error yields the second; for another
        // id the first is already the answer.
        auto answer = [&]() -> std::optional<json> {
            for (auto const& error : sink->params_of("gateway.connection_error"))
                if (!dials_the_daemon || error["message"].get<std::string>().find("does not know the peer") == std::string::npos)
                    return error;
            return std::nullopt;
        };
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await manager.connect(host_id(), gateway::ConnectTarget(target), sink);
            // This 40 s wait runs out before the 60 s that the whole run is given, so a silent
            // host ends as an empty outcome and the caller can report "no answer".
            co_await eventually([&] { return sink->count("gateway.connected") > 0 || answer().has_value(); }, 40s);
            auto connected = sink->params_of("gateway.connected");
            if (connected.empty()) {
                outcome.refused = answer();
                co_return;
            }
            outcome.connected = connected.front();
            if (with_request)
                outcome.listed = co_await gateway::gw_request(manager, host_id(), "session.list", json::object(), "page-1");
        }, 60s);
        gateway::install_p2p_dialer(nullptr);
        return outcome;
    }

    // Members are destroyed in reverse order, so the daemon's handle goes before the relay's, and
    // `dir`, where both keep their files, goes last.
    TempDir dir;
    fs::path admitted;
    p2p::SecretKey app = p2p::SecretKey::generate();
    p2p::SecretKey stranger = p2p::SecretKey::generate();
    std::unique_ptr<test_support::Child> relay_child;
    std::unique_ptr<test_support::Child> daemon;
    std::string relay_url;
    std::string pairing_text;
    std::optional<pairings::Pairing> pairing;
};

TEST_F(GatewayOverRelay, APairedMachineOnAForeignRelayIsReachedSignedOutWithItsToken)
{
    ASSERT_TRUE(pairing->token.has_value());
    EXPECT_EQ(pairing->relays, std::vector<p2p::RelayUrl> { p2p::RelayUrl::parse(relay_url).value() });
    relay::SIGNED_IN.store(false);
    auto outcome = connect(app, target(pairing->token));
    ASSERT_TRUE(outcome.connected) << (outcome.refused ? outcome.refused->dump() : "no answer") << "\n" << read_file(dir.path() / "serve.log");
    EXPECT_EQ((*outcome.connected)["protocol"], 1);
    ASSERT_TRUE(outcome.listed);
    ASSERT_TRUE(*outcome.listed) << outcome.listed->error().dump();
    EXPECT_TRUE(json::parse(**outcome.listed).contains("sessions"));
}

TEST_F(GatewayOverRelay, DialsTheGatewayRefusesEndWithTheirTexts)
{
    struct Case {
        char const* name;
        bool signed_in;
        p2p::SecretKey const* key;
        std::optional<std::string> token;
        bool other_id;
        std::optional<json> refused; // none: connected
    };
    auto const refusal = [](char const* message, bool fatal) { return json { { "message", message }, { "fatal", fatal } }; };
    std::vector<Case> const cases = {
        { "a wrong token", false, &app, std::string("not-the-token"), false, refusal("gateway rejected token (authentication failed)", true) },
        { "account mode from a device of the account", true, &app, std::nullopt, false, std::nullopt },
        { "account mode from another device", true, &stranger, std::nullopt, false,
            refusal("Sign in with the account this machine is linked to", true) },
        { "account mode signed out", false, &app, std::nullopt, false,
            json { { "message", "Sign in to reach machines over the Kestrane relay" }, { "fatal", false }, { "needs_sign_in", true } } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Set for each row, as the value from the row before would otherwise carry over. The two
        // account-mode rows with the app's own key differ in nothing but this flag.
        relay::SIGNED_IN.store(row.signed_in);
        auto outcome = connect(*row.key, target(row.token), false);
        if (!row.refused) {
            EXPECT_TRUE(outcome.connected) << (outcome.refused ? outcome.refused->dump() : "no answer") << "\n"
                                           << read_file(dir.path() / "serve.log");
            continue;
        }
        EXPECT_FALSE(outcome.connected);
        ASSERT_TRUE(outcome.refused) << "no refusal";
        // The whole parameters are compared, so a missing or extra field fails too: the signed-out
        // row must carry needs_sign_in and the others must not.
        EXPECT_EQ(*outcome.refused, *row.refused);
    }
}

TEST_F(GatewayOverRelay, AnIdNobodyHoldsIsNotReached)
{
    // The relay knows no endpoint with this key, so nobody can answer for it.
    auto const nobody = p2p::SecretKey::generate().public_key();
    auto wanted = target(pairing->token);
    // Only the id changes, so the token and the relay are still the right ones. As the id is not
    // the daemon's, connect() takes the first "does not know the peer" error as the answer instead
    // of waiting for a retry.
    wanted.id = nobody.bytes();
    auto outcome = connect(app, wanted, false);
    EXPECT_FALSE(outcome.connected);
    ASSERT_TRUE(outcome.refused);
    auto const message = (*outcome.refused)["message"].get<std::string>();
    auto const expected = "p2p connect failed: the relay " + p2p::RelayUrl::parse(relay_url)->text() + " does not know the peer " + nobody.short_string();
    EXPECT_TRUE(message.starts_with(expected)) << message;
    EXPECT_EQ((*outcome.refused)["fatal"], false);
}

TEST_F(GatewayOverRelay, EnablingAgainKeepsTheIdentityAndNamesTheNewRelays)
{
    // This runs while the daemon has the same data directory in use. The new relay replaces the
    // old one in the pairing, while the id and token must stay, or a pairing handed out earlier
    // would no longer match.
    auto again = test_support::run_program({ test_support::built_program("gw").string(), "p2p", "--enable", "--data-dir",
                                               gw_dir().string(), "--relay-url", "https://relay.example.com" },
        {}, 10s);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    auto parsed = pairings::parse_pairing(last_line(again.out));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->id, pairing->id);
    EXPECT_EQ(parsed->token, pairing->token);
    EXPECT_EQ(parsed->relays, std::vector<p2p::RelayUrl> { p2p::RelayUrl::parse("https://relay.example.com/").value() });

    // A fresh data directory has no relay to fall back on, so leaving out --relay-url fails.
    // Standard output must stay empty, since SetUp's way of reading it would take its last line
    // for a pairing.
    auto refused = test_support::run_program({ test_support::built_program("gw").string(), "p2p", "--enable", "--data-dir",
                                                 (dir.path() / "fresh").string() },
        {}, 10s);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "gw p2p: no relay to listen through: give --relay-url\n");
    EXPECT_EQ(refused.out, "");
}

}

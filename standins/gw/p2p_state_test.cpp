/*
 * Exercises the saved peer-to-peer state, its pairing string, relay checking, the authentication
 * answer and the command line, each through its public function. Tests that touch the disk work in
 * a temporary directory of their own, and those that need an identity build a fresh one in memory,
 * so no test depends on another or on their order. The refusal tests are tables of rows compared
 * with exact error texts, so rewording a message means changing its row too.
 */
#include "cli.hpp"
#include "p2p_listener.hpp"
#include "p2p_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace gw {
namespace {

using nlohmann::json;

class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable string, and
        // the real path is known only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "gw-p2p-XXXXXX").string();
        // A constructor cannot use gtest's ASSERT macros, which return from the function, so
        // failure ends the whole run here.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sizing the buffer by the text is enough, as four characters carry at most three bytes: a
// 43-character token decodes to 32. On failure the returned words are themselves not JSON, so the
// caller's object check fails.
std::string decode_base64url(std::string const& text)
{
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // With no ignored characters and no end pointer, the decoder fails on a stray character
    // instead of stopping at it, and this variant refuses padding.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
            &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING)
        != 0)
        return "not base64url";
    bytes.resize(length);
    return bytes;
}

// A relay that parse_relays refuses makes value() throw, so a bad fixture fails the test at once.
P2pState state_with(std::vector<std::string> const& relays)
{
    auto state = new_p2p_state();
    state.relays = parse_relays(relays).value();
    return state;
}

TEST(P2pState, PairingStringCarriesTheIdRelaysAndTokenAsUnpaddedBase64url)
{
    // One address lacks the final slash and the other has capitals in its host; the payload must
    // hold the normalised forms, not these.
    auto state = state_with({ "http://127.0.0.1:4000", "https://Relay.Example.com/" });
    auto const text = pairing_string(state);
    ASSERT_TRUE(text.starts_with("kestranep2p1:"));
    // 13 is the length of the prefix checked above.
    auto const encoded = text.substr(13);
    EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
    auto payload = json::parse(decode_base64url(encoded), nullptr, false);
    ASSERT_TRUE(payload.is_object()) << text;
    EXPECT_EQ(payload["id"], state.key.public_key().to_string());
    EXPECT_EQ(payload["relays"], json({ "http://127.0.0.1:4000/", "https://relay.example.com/" }));
    EXPECT_EQ(payload["token"], state.token);
    // 32 random bytes, themselves base64url.
    EXPECT_EQ(state.token.size(), 43u);
    // A second call must draw a new token; a constant of the right length would pass the check
    // above.
    EXPECT_NE(new_p2p_state().token, state.token);
}

TEST(P2pState, SavedStateReadsBackAndIsTheOwnersAlone)
{
    TempDir dir;
    // The outer value() says reading went well, the inner has_value() that nothing was saved: a
    // missing file is not an error.
    EXPECT_FALSE(load_p2p_state(dir.path()).value().has_value());

    // Each field gets a value other than its default, so one that is lost in saving or loading
    // shows up below.
    auto state = state_with({ "http://127.0.0.1:4000" });
    state.account_clients.push_back(p2p::SecretKey::generate().public_key());
    state.enabled = true;
    ASSERT_TRUE(save_p2p_state(dir.path(), state).has_value());

    struct stat info {};
    ASSERT_EQ(::stat(p2p_state_path(dir.path()).c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto loaded = load_p2p_state(dir.path());
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "missing" : loaded.error());
    // The public key is derived from the secret one, so equal public keys show that the secret
    // survived.
    EXPECT_EQ((*loaded)->key.public_key(), state.key.public_key());
    EXPECT_EQ((*loaded)->token, state.token);
    EXPECT_EQ((*loaded)->relays, state.relays);
    EXPECT_EQ((*loaded)->account_clients, state.account_clients);
    EXPECT_TRUE((*loaded)->enabled);
}

TEST(P2pState, DamagedFilesAreRefusedRatherThanReplaced)
{
    struct Case {
        char const* name;
        std::string content;
        std::string error;
    };
    // A valid key lets the later rows get past the key check to the field they are about.
    auto const key = p2p::SecretKey::generate().to_hex();
    // The order of checks matters here. The last row is 66560 spaces, which is not JSON either, so
    // the length has to be tested before parsing for its message to appear.
    Case const cases[] = {
        { "not JSON", "{", "p2p.json: not JSON" },
        { "not an object", "[]", "p2p.json: not a JSON object" },
        { "no key", R"({"token":"t"})", "p2p.json: \"secret_key\" must be a string" },
        { "no token", R"({"secret_key":")" + key + R"("})", "p2p.json: \"token\" must be a non-empty string" },
        { "relay not a string", R"({"secret_key":")" + key + R"(","token":"t","relays":[1]})", "p2p.json: \"relays\" must hold strings" },
        { "enabled not a boolean", R"({"secret_key":")" + key + R"(","token":"t","enabled":"yes"})", "p2p.json: \"enabled\" must be true or false" },
        { "too long", std::string(65 * 1024, ' '), "p2p.json: longer than 65536 bytes" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The temporary stream is flushed and closed at the end of this statement, before the file
        // is read.
        std::ofstream(p2p_state_path(dir.path())) << row.content;
        auto loaded = load_p2p_state(dir.path());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), row.error);
        // An update keeps its hands off a file it cannot read: the key in it may still matter.
        auto updated = update_p2p_state(dir.path(), [](P2pState&) { return std::expected<void, std::string>(); });
        // The callback itself reports success, so the refusal does not come from it.
        EXPECT_FALSE(updated.has_value());
    }
}

TEST(P2pState, RelaysMustBeHttpsOrOnThisComputer)
{
    struct Case {
        char const* name;
        std::vector<std::string> texts;
        std::expected<std::vector<std::string>, std::string> expected;
    };
    // The first row's two spellings differ only by the slash and become one entry, so duplicates
    // are judged after normalising.
    Case const cases[] = {
        { "loopback http, repeated", { "http://127.0.0.1:4000", "http://127.0.0.1:4000/" }, std::vector<std::string> { "http://127.0.0.1:4000/" } },
        { "https anywhere", { "https://relay.example.com" }, std::vector<std::string> { "https://relay.example.com/" } },
        { "plain http elsewhere", { "http://relay.example.com" },
            std::unexpected(std::string("bad relay url `http://relay.example.com`: https, or http on this computer only")) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto relays = parse_relays(row.texts);
        if (!row.expected) {
            ASSERT_FALSE(relays.has_value());
            EXPECT_EQ(relays.error(), row.expected.error());
            continue;
        }
        ASSERT_TRUE(relays.has_value()) << relays.error();
        std::vector<std::string> texts;
        for (auto const& url : *relays)
            texts.push_back(url.text());
        EXPECT_EQ(texts, *row.expected);
    }
}

TEST(P2pAuth, AnswersTheFirstLineOfAStream)
{
    auto state = state_with({ "http://127.0.0.1:4000" });
    // The two diallers differ only in being listed in the state. The stranger gets in with the
    // right token and the member is refused with a wrong one, so the token and account modes do
    // not back each other up.
    auto const member = p2p::SecretKey::generate().public_key();
    auto const stranger = p2p::SecretKey::generate().public_key();
    state.account_clients.push_back(member);
    struct Case {
        char const* name;
        std::string line;
        p2p::EndpointId dialler;
        json reply;
        bool accepted;
    };
    auto const token_auth = [](std::string const& token) { return json { { "id", 1 }, { "method", "auth" }, { "params", { { "token", token } } } }.dump(); };
    // The id is taken as JSON so that a row can pass null, the answer's id when the line could not
    // be parsed.
    auto const error = [](json id, int code, char const* message) { return json { { "id", id }, { "error", { { "code", code }, { "message", message } } } }; };
    Case const cases[] = {
        { "the pairing token", token_auth(state.token), stranger, { { "id", 1 }, { "result", { { "mode", "token" } } } }, true },
        { "another token", token_auth(state.token + "x"), member, error(1, -32001, "invalid pairing token"), false },
        { "an empty token", token_auth(""), member, error(1, -32001, "invalid pairing token"), false },
        { "account mode from a device of the account", R"({"id":7,"method":"auth","params":{"account":true}})", member,
            { { "id", 7 }, { "result", { { "mode", "account" } } } }, true },
        { "account mode from another device", R"({"id":1,"method":"auth","params":{"account":true}})", stranger,
            error(1, -32002, "this device is not signed in to the account this machine is linked to"), false },
        { "account false", R"({"id":1,"method":"auth","params":{"account":false}})", member,
            error(1, -32602, "auth needs a token or an account"), false },
        { "a token that is no string", R"({"id":1,"method":"auth","params":{"token":5}})", member,
            error(1, -32602, "auth needs a token or an account"), false },
        { "no params", R"({"id":1,"method":"auth"})", member, error(1, -32602, "auth needs a token or an account"), false },
        { "hello before auth", R"({"id":1,"method":"hello","params":{}})", member, error(1, -32001, "authenticate first"), false },
        { "not JSON", "garbage", member, error(nullptr, -32001, "authenticate first"), false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto answer = answer_auth(row.line, state, row.dialler);
        EXPECT_EQ(answer.accepted, row.accepted);
        ASSERT_TRUE(answer.reply.ends_with("\n"));
        // Compared as parsed JSON, so key order and spacing are free; the parser skips the final
        // newline.
        EXPECT_EQ(json::parse(answer.reply), row.reply);
    }
}

TEST(P2pCommandLine, TakesRelaysAndAccountClients)
{
    // Both spellings of an option are mixed, and repeating it appends in the order given. The
    // extra parentheses around the expected vector below keep its comma from splitting the macro's
    // arguments.
    auto serve = parse_command_line({ "serve", "--relay-url", "http://127.0.0.1:1", "--relay-url=http://127.0.0.1:2", "--data-dir", "/d" }, {});
    ASSERT_TRUE(serve.has_value()) << serve.error();
    EXPECT_EQ(std::get<ServeOptions>(*serve).relay_urls, (std::vector<std::string> { "http://127.0.0.1:1", "http://127.0.0.1:2" }));

    // "ab" passes through as plain text: the parser does not check that it is an endpoint id.
    auto enable = parse_command_line({ "p2p", "--enable", "--relay-url", "http://127.0.0.1:1", "--account-client", "ab", "--data-dir=/e" }, {});
    ASSERT_TRUE(enable.has_value()) << enable.error();
    auto const& options = std::get<P2pOptions>(*enable);
    EXPECT_EQ(options.data_dir, "/e");
    EXPECT_EQ(options.relay_urls, std::vector<std::string> { "http://127.0.0.1:1" });
    EXPECT_EQ(options.account_clients, std::vector<std::string> { "ab" });

    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string error;
    };
    // Options are judged per subcommand: --account-client is accepted by p2p above and unknown to
    // serve.
    Case const refused[] = {
        { "p2p without --enable", { "p2p" }, "gw p2p needs --enable" },
        { "--relay-url without a value", { "p2p", "--enable", "--relay-url" }, "--relay-url needs a value" },
        { "account clients are for gw p2p", { "serve", "--account-client", "ab" }, "unknown option for gw serve: --account-client" },
        { "pipe takes no relay", { "pipe", "--relay-url", "x" }, "unknown option for gw pipe: --relay-url" },
    };
    for (auto const& row : refused) {
        SCOPED_TRACE(row.name);
        auto command = parse_command_line(row.args, {});
        ASSERT_FALSE(command.has_value());
        EXPECT_EQ(command.error(), row.error);
    }
}

} // namespace
} // namespace gw

/*
 * Pins the exact behaviour of the pairing string code, error sentences included. Most tests are
 * tables of rows run through one loop. Parsing is checked on strings with a single fault or an
 * accepted variation, writing is checked byte for byte and by parsing back, and base64url and
 * trimming are tested on their own. Where a message ends in another parser's words, the test asks
 * that parser for them, so only the wording added here is fixed.
 */
#include "pairings/pairing_string.hpp"

#include "hosts/testing/files.hpp"
#include "json/strict.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::encode_pairing;
using hosts::testing::TestMachine;
using nlohmann::json;

// Written in the normalised form, with its closing slash, because the tests compare it with what
// `text()` returns after parsing.
std::string const RELAY = "https://relay.example.net/";

// "kestranep2p1:" and the base64url of a payload written by hand.
std::string encode_text(std::string const& payload)
{
    // Lets a row hold what a JSON builder cannot produce, such as a repeated key or text after the
    // value.
    return std::string(pairings::PAIRING_PREFIX) + pairings::encode_base64url(payload);
}

// What an accepted row must yield. The id is left out because each accepted row names the same
// machine, `m`.
struct Expected {
    std::vector<std::string> relays;
    std::optional<std::string> token;
};

TEST(ParsePairingTest, ReadsTheFormAndRefusesEachFault)
{
    auto const m = TestMachine::make();
    auto const good = m.pairing("secret");
    // The payload's symbols without the prefix, for the rows that drop or alter the prefix.
    auto const body = good.substr(pairings::PAIRING_PREFIX.size());
    // A payload of 130 bytes, whose standard encoding ends in "==".
    auto const unpadded = m.pairing("secret1");
    // 130 bytes are 43 groups of three and one byte over: 43 * 4 + 2 = 174 symbols, remainder 2.
    // The check makes sure "==" is the correct padding, so that row is refused for being padded at
    // all and not for a wrong amount.
    ASSERT_EQ((unpadded.size() - pairings::PAIRING_PREFIX.size()) % 4, 2u);
    auto const padded = unpadded + "==";

    // The outcome is either the values of an accepted string or the whole error sentence of a
    // refused one.
    struct Row {
        char const* name;
        std::string text;
        std::variant<Expected, std::string> outcome;
    };
    // Some rows rest on arithmetic: the space put in at 20 is at offset 7, since the prefix takes
    // 13 characters; five symbols leave remainder 1; 'B' is 1, which sets a bit that no byte uses.
    // Others hold two faults to fix the order of the checks, such as the id "zz" with no relays,
    // or two bad relays of which the first is named.
    Row const rows[] = {
        {"valid", good, Expected {{RELAY}, "secret"}},
        {"spaces and line breaks around it", "  \r\n" + good + "\n\t ", Expected {{RELAY}, "secret"}},
        {"unicode white space around it", "\u00a0\u3000" + good + "\u2028", Expected {{RELAY}, "secret"}},
        {"white space inside", good.substr(0, 20) + " " + good.substr(20),
            "pairing string is not valid base64url: invalid byte 0x20 at offset 7"},
        {"prefix in capitals", "KESTRANEP2P1:" + std::string(body), "pairing string must start with kestranep2p1:"},
        {"shorter than the prefix", "kestranep2p", "pairing string must start with kestranep2p1:"},
        {"no prefix", std::string(body), "pairing string must start with kestranep2p1:"},
        {"padding", padded,
            "pairing string is not valid base64url: invalid symbol '=' at offset "
                + std::to_string(unpadded.size() - pairings::PAIRING_PREFIX.size())},
        {"standard alphabet", "kestranep2p1:ab+c", "pairing string is not valid base64url: invalid symbol '+' at offset 2"},
        {"standard alphabet slash", "kestranep2p1:ab/c", "pairing string is not valid base64url: invalid symbol '/' at offset 2"},
        {"impossible length", "kestranep2p1:abcde", "pairing string is not valid base64url: invalid length 5"},
        {"stray bits after the last byte", "kestranep2p1:AB",
            "pairing string is not valid base64url: invalid last symbol 'B' at offset 1: its unused bits are not zero"},
        {"not JSON", encode_text("hello"), "bad pairing payload: " + ::json::parse_strict("hello").error()},
        {"trailing characters", encode_text(R"({"id": "x", "relays": []} x)"),
            "bad pairing payload: " + ::json::parse_strict(R"({"id": "x", "relays": []} x)").error()},
        {"a member given twice", encode_text(R"({"id": ")" + m.hex + R"(", "id": "x", "relays": [")" + RELAY + R"("]})"),
            R"(bad pairing payload: duplicate key "id")"},
        {"missing id", encode_pairing({{"relays", {RELAY}}}), "bad pairing payload: missing field `id`"},
        {"missing relays", encode_pairing({{"id", m.hex}}), "bad pairing payload: missing field `relays`"},
        {"relays as one text", encode_pairing({{"id", m.hex}, {"relays", RELAY}}),
            "bad pairing payload: invalid type for `relays`: a string, expected an array of strings"},
        {"a relay that is a number", encode_pairing({{"id", m.hex}, {"relays", {RELAY, 5}}}),
            "bad pairing payload: invalid type for `relays` item 1: a number, expected a string"},
        {"id as a number", encode_pairing({{"id", 5}, {"relays", {RELAY}}}),
            "bad pairing payload: invalid type for `id`: a number, expected a string"},
        {"token as a number", encode_pairing({{"id", m.hex}, {"relays", {RELAY}}, {"token", 5}}),
            "bad pairing payload: invalid type for `token`: a number, expected a string or null"},
        {"payload a number", encode_text("5"), "bad pairing payload: invalid type: a number, expected a pairing object"},
        {"an extra key", encode_pairing({{"id", m.hex}, {"relays", {RELAY}}, {"token", "t"}, {"label", {1, 2}}}),
            Expected {{RELAY}, "t"}},
        {"empty token is none", m.pairing(""), Expected {{RELAY}, std::nullopt}},
        {"null token is none", encode_pairing({{"id", m.hex}, {"relays", {RELAY}}, {"token", nullptr}}),
            Expected {{RELAY}, std::nullopt}},
        {"no token", m.pairing(std::nullopt), Expected {{RELAY}, std::nullopt}},
        {"array form", encode_pairing({m.hex, {RELAY}, "secret"}), Expected {{RELAY}, "secret"}},
        {"array form without token", encode_pairing({m.hex, {RELAY}}), Expected {{RELAY}, std::nullopt}},
        {"array form too short", encode_pairing(json::array({m.hex})),
            "bad pairing payload: invalid length 1, expected an array of id, relays and an optional token"},
        {"array form too long", encode_pairing({m.hex, {RELAY}, "t", "x"}),
            "bad pairing payload: invalid length 4, expected an array of id, relays and an optional token"},
        {"id in capitals", m.pairing("t", RELAY, hosts::testing::upper(m.hex)), Expected {{RELAY}, "t"}},
        {"id in base32", m.pairing("t", RELAY, hosts::testing::base32(m.id.bytes())), Expected {{RELAY}, "t"}},
        {"id one digit short", m.pairing("t", RELAY, m.hex.substr(1)),
            "bad endpoint id: " + p2p::PublicKey::parse(m.hex.substr(1)).error()},
        {"bad id is named before missing relays", encode_pairing({{"id", "zz"}, {"relays", json::array()}}),
            "bad endpoint id: " + p2p::PublicKey::parse("zz").error()},
        {"no relays", encode_pairing({{"id", m.hex}, {"relays", json::array()}}), "pairing has no relay urls"},
        {"the first bad relay is named", encode_pairing({{"id", m.hex}, {"relays", {RELAY, "not a url", "nor://"}}}),
            "bad relay url `not a url`: " + p2p::RelayUrl::parse("not a url").error()},
        {"relays are normalised, in order",
            encode_pairing({{"id", m.hex}, {"relays", {"HTTPS://Relay.Example.NET:443", "http://localhost:3340"}}}),
            Expected {{RELAY, "http://localhost:3340/"}, std::nullopt}},
    };
    for (auto const& row : rows) {
        // The rows share the same assertions, so a failure could not be told apart without the
        // row's name.
        SCOPED_TRACE(row.name);
        auto const parsed = pairings::parse_pairing(row.text);
        // Null when the row expects success, so the string alternative alone selects the refusal
        // branch.
        if (auto const* error = std::get_if<std::string>(&row.outcome)) {
            // An assertion that ends the test, because asking a successful result for its error is
            // undefined. Rows after the failing one are then not run.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), *error);
            continue;
        }
        auto const& expected = std::get<Expected>(row.outcome);
        ASSERT_TRUE(parsed) << parsed.error();
        // Holds for each spelling of the id in the table, hex in either case or base32, since the
        // parsed keys are compared and not their texts.
        EXPECT_EQ(parsed->id, m.id);
        // Relays are compared as text, which also checks their normalisation and order.
        std::vector<std::string> relays;
        for (auto const& relay : parsed->relays)
            relays.push_back(relay.text());
        EXPECT_EQ(relays, expected.relays);
        EXPECT_EQ(parsed->token, expected.token);
    }
}

TEST(AccountPairingTest, WritesIdAndRelaysOnlyAndParsesBack)
{
    auto const m = TestMachine::make();
    // Deliberately not in alphabetical order, so that sorting the relays would be noticed. The
    // parse results are dereferenced unchecked because both addresses are fixed and valid.
    std::vector<p2p::RelayUrl> relays {*p2p::RelayUrl::parse("https://b.example.net"),
        *p2p::RelayUrl::parse("https://a.example.net")};
    auto const text = pairings::account_pairing(m.id, relays);

    // Must end the test on failure: the `substr` below throws if the text is shorter than the
    // prefix.
    ASSERT_TRUE(text.starts_with(pairings::PAIRING_PREFIX));
    auto const payload = pairings::decode_base64url(std::string_view(text).substr(pairings::PAIRING_PREFIX.size()));
    ASSERT_TRUE(payload) << payload.error();
    // Compares the raw payload, which fixes the key order, the lack of spaces and of a token
    // member, and the slash that parsing adds to each relay.
    EXPECT_EQ(*payload, R"({"id":")" + m.hex + R"(","relays":["https://b.example.net/","https://a.example.net/"]})");

    // The reader must accept what the writer makes, with no token rather than an empty one.
    auto const parsed = pairings::parse_pairing(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->id, m.id);
    EXPECT_EQ(parsed->relays, relays);
    EXPECT_FALSE(parsed->token);
}

TEST(Base64UrlTest, EncodesTheStandardVectorsWithTheUrlAlphabet)
{
    struct Row {
        std::string bytes;
        std::string text;
    };
    // The rows from "f" to "foobar" go through each remainder, 1, 2 and 0, with and without a full
    // group before it. The bytes fb ff bf split into 62, 63, 62, 63 and so use both symbols that
    // differ from the standard alphabet, as well as bytes above 0x7f. The zero byte needs its
    // explicit length, or the string would be empty.
    Row const rows[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "-_-_"},
        {std::string("\0", 1), "AA"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(pairings::encode_base64url(row.bytes), row.text);
        // Each row is also decoded, so one table checks both directions.
        auto const decoded = pairings::decode_base64url(row.text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, row.bytes);
    }
}

TEST(TrimWhitespaceTest, TrimsUnicodeWhiteSpaceOnly)
{
    struct Row {
        char const* name;
        std::string text;
        std::string trimmed;
    };
    // White space between characters stays, as "a b" shows. The bytes e2 80 are the start of a
    // three-byte character cut short, so they cannot be decoded and stop the trimming at the end,
    // as ff does at the front. Text of nothing but white space is used up by the loop at the
    // front, and the one at the back has nothing to do.
    Row const rows[] = {
        {"ascii", " \t\r\n a b \n", "a b"},
        {"no-break and ideographic spaces", "\u00a0\u3000a\u2029\u0085", "a"},
        {"zero-width space is no white space", "\u200ba\u200b", "\u200ba\u200b"},
        {"a byte that begins no character stays", "\xff a \xe2\x80", "\xff a \xe2\x80"},
        {"only white space", " \u00a0 ", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pairings::trim_whitespace(row.text), row.trimmed);
    }
}

}

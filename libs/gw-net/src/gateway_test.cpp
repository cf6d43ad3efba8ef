// The gateway's request and reply lines: their exact texts, the failure rule of a reply, and the
// reader that cuts lines off a carrier's bytes with its bound.
#include "gateway.hpp"

#include <gtest/gtest.h>

namespace {

using gw_net::gateway::ReplyReader;

// Over SSH the connect request is the only one and has id 1. Peer-to-peer sends auth as id 1
// first, so its connect is id 2. Without a token, auth asks with `account` instead, and port 0 is
// written out unchanged.
TEST(GatewayLines, RequestsAreTheExactTexts)
{
    EXPECT_EQ(gw_net::gateway::ssh_request(5432), "{\"id\":1,\"method\":\"net.connect\",\"params\":{\"port\":5432}}\n");
    EXPECT_EQ(gw_net::gateway::p2p_requests(std::nullopt, 0),
        "{\"id\":1,\"method\":\"auth\",\"params\":{\"account\":true}}\n"
        "{\"id\":2,\"method\":\"net.connect\",\"params\":{\"port\":0}}\n");
    // The quote inside the token has to be escaped, or it would end the JSON string early.
    EXPECT_EQ(gw_net::gateway::p2p_requests(std::string("t\"k"), 65535),
        "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"t\\\"k\"}}\n"
        "{\"id\":2,\"method\":\"net.connect\",\"params\":{\"port\":65535}}\n");
}

// Only an object with an `error` member counts as failed, so arrays and bare strings pass. A code
// that is no integer, or too big for int64 like 18446744073709551615, becomes 0; a message that is
// no string becomes empty.
TEST(GatewayLines, RepliesFailOnlyWithAnErrorMember)
{
    struct Case {
        char const* line;
        bool failed;
        std::int64_t code;
        char const* message;
    };
    Case const cases[] = {
        { R"({"id":2,"result":{}})", false, 0, "" },
        { R"({"id":2})", false, 0, "" },
        { R"([1,2])", false, 0, "" },
        { R"("text")", false, 0, "" },
        { R"({"error":{"code":-1,"message":"m"}})", true, -1, "m" },
        { R"({"error":{"code":7}})", true, 7, "" },
        { R"({"error":{"code":1.5,"message":"m"}})", true, 0, "m" },
        { R"({"error":{"code":"7","message":3}})", true, 0, "" },
        { R"({"error":{"code":18446744073709551615}})", true, 0, "" },
        { R"({"error":"plain"})", true, 0, "" },
    };
    for (auto const& c : cases) {
        auto reply = gw_net::gateway::parse_reply(c.line);
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ(reply->failed, c.failed) << c.line;
        EXPECT_EQ(reply->code, c.code) << c.line;
        EXPECT_EQ(reply->message, c.message) << c.line;
    }
    // Text that is no JSON gives an error in the outer `expected`, not a `Reply` with `failed`
    // set.
    auto broken = gw_net::gateway::parse_reply("{nope\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().render(), "gateway sent a malformed reply");
}

// The span borrows `text`; a temporary lasts until the `feed` call ends, and `feed` copies the
// bytes.
std::span<std::uint8_t const> bytes(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

TEST(GatewayLines, TheReaderKeepsWhatFollowsTheLastLine)
{
    ReplyReader reader;
    reader.feed(bytes("{\"id\":1,\"res"));
    auto none = reader.next();
    ASSERT_TRUE(none);
    // An empty optional inside a good result means more bytes are needed.
    EXPECT_FALSE(*none);
    // This completes the split first line and brings a second line plus raw port bytes, which must
    // come out unparsed.
    reader.feed(bytes("ult\":{}}\n{\"id\":2}\nSSH-2.0-first bytes"));
    for (int i = 0; i < 2; ++i) {
        auto line = reader.next();
        ASSERT_TRUE(line && *line) << i;
        EXPECT_FALSE((*line)->failed);
    }
    EXPECT_EQ(reader.take_leftover(), "SSH-2.0-first bytes");
}

TEST(GatewayLines, ALineMayHold64KiBBeforeItsEnd)
{
    // Exactly 65,536 bytes without a line end are still allowed, however they arrive.
    ReplyReader reader;
    // 65,534 letters plus two quotes make 65,536 bytes, and the quotes keep the line valid JSON
    // once it ends.
    std::string const body = "\"" + std::string(65'534, 'x') + "\"";
    ASSERT_EQ(body.size(), 65'536u);
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        reader.feed(bytes(body.substr(at, 1000)));
        auto line = reader.next();
        ASSERT_TRUE(line) << at;
        EXPECT_FALSE(*line);
    }
    reader.feed(bytes("\n"));
    auto line = reader.next();
    ASSERT_TRUE(line && *line);

    ReplyReader flooded;
    // One byte over the bound is refused without waiting for a line end.
    flooded.feed(bytes(std::string(65'537, 'x')));
    auto refused = flooded.next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "gateway reply too long");
}

TEST(GatewayLines, ErrorsRenderTheirWholeChain)
{
    auto error = gw_net::gateway::Error::wrapping("dialling the gateway", gw_net::gateway::Error::wrapping("a", "b"));
    EXPECT_EQ(error.render(), "dialling the gateway: a: b");
}

TEST(GatewayLines, ShellWordsAreQuotedWhole)
{
    EXPECT_EQ(gw_net::gateway::shell_word("/home/u/.kest"), "'/home/u/.kest'");
    // The quoted word closes, an escaped quote follows, and a new quoted part opens; `$(x)` stays
    // literal.
    EXPECT_EQ(gw_net::gateway::shell_word("a'b $(x)"), "'a'\\''b $(x)'");
}

}

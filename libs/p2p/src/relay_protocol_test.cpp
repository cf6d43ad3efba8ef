/*
 * Tests the relay protocol by passing the output of its encoders to its parsers and by feeding
 * them damaged input. The frame and HTTP head tests cut one byte stream in different places and
 * expect the same result each time. The handshake test changes one part of a valid client auth at
 * a time, and the payload tests compare exact error texts, so a reworded message in the parsers
 * must be changed here as well.
 */
#include "p2p/relay_protocol.hpp"

#include <gtest/gtest.h>

namespace {

using namespace p2p;
using namespace p2p::relay;

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

TEST(FrameReader, ReassemblesFramesHoweverTheStreamSplitsThem)
{
    // Covers the shapes a payload can take: plain, joined from two spans, empty, and exactly at
    // the size limit.
    std::vector<std::uint8_t> stream;
    append_frame(stream, FrameType::ping, bytes_of("12345678"));
    append_frame(stream, FrameType::send, bytes_of("head"), bytes_of("tail"));
    append_frame(stream, FrameType::auth_ok, {});
    std::vector<std::uint8_t> largest(MAX_PAYLOAD, 0x5a);
    append_frame(stream, FrameType::recv, largest);

    // One byte at a time splits every header, 7 ends the first read two bytes into the first
    // payload, and the whole stream puts several frames into a single feed().
    for (std::size_t piece : { std::size_t { 1 }, std::size_t { 7 }, stream.size() }) {
        SCOPED_TRACE(piece);
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            // An error ends this loop just as a false condition would, so it shows up as a wrong
            // frame count below.
            while (auto next = reader.next()) {
                ASSERT_TRUE(next.has_value());
                if (!*next)
                    break;
                frames.push_back(std::move(**next));
            }
        }
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].type, FrameType::ping);
        EXPECT_EQ(frames[0].payload, bytes_of("12345678"));
        EXPECT_EQ(frames[1].type, FrameType::send);
        EXPECT_EQ(frames[1].payload, bytes_of("headtail"));
        EXPECT_EQ(frames[2].type, FrameType::auth_ok);
        EXPECT_TRUE(frames[2].payload.empty());
        EXPECT_EQ(frames[3].payload, largest);
        // Nothing may be left over once the last frame is out.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameReader, RefusesAnOversizedFrameFromItsHeaderAlone)
{
    // Only the header arrives: the reader must not wait to buffer the 64 KiB + 1 it announces.
    std::vector<std::uint8_t> header { static_cast<std::uint8_t>(FrameType::recv), 0x00, 0x01, 0x00, 0x01 };
    FrameReader reader;
    reader.feed(header);
    auto next = reader.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), "a frame of 65537 bytes is over the 64 KiB limit");

    // The largest length that four bytes can hold must be refused as well, not wrap around in the
    // size arithmetic.
    FrameReader huge;
    huge.feed(std::vector<std::uint8_t> { 0x10, 0xff, 0xff, 0xff, 0xff });
    EXPECT_EQ(huge.next().error(), "a frame of 4294967295 bytes is over the 64 KiB limit");
}

TEST(ClientAuth, SignatureBindsTheRelayAuthorityAndTheChallenge)
{
    auto key = SecretKey::generate();
    std::array<std::uint8_t, CHALLENGE_SIZE> challenge {};
    challenge.fill(3);
    auto other_challenge = challenge;
    // Only the last byte differs, so the row that uses this challenge fails if the signature
    // covers just the start of the nonce.
    other_challenge[31] = 4;
    auto auth = parse_client_auth(encode_client_auth(key, "relay.example.com", challenge));
    ASSERT_TRUE(auth.has_value()) << auth.error();
    EXPECT_EQ(auth->id, key.public_key());

    // Flipping one bit keeps the size right, so only the signature check can refuse it.
    auto forged = *auth;
    forged.signature[0] ^= 1;
    // Keeps the first key's signature but names another valid key, which shows that an id alone
    // proves nothing.
    auto impostor = *auth;
    impostor.id = SecretKey::generate().public_key();

    // The rows hold references, so the auths and challenges above must outlive the loop.
    struct Row {
        char const* name;
        ClientAuth const& auth;
        std::string authority;
        std::array<std::uint8_t, CHALLENGE_SIZE> const& challenge;
        bool valid;
    };
    for (auto const& row : std::vector<Row> {
             { "the relay it answered", *auth, "relay.example.com", challenge, true },
             { "replayed to another relay", *auth, "relay.example.org", challenge, false },
             { "replayed to another port of the relay", *auth, "relay.example.com:8443", challenge, false },
             { "for another challenge", *auth, "relay.example.com", other_challenge, false },
             { "a changed signature", forged, "relay.example.com", challenge, false },
             { "claimed for another id", impostor, "relay.example.com", challenge, false },
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verify_client_auth(row.auth, row.authority, row.challenge), row.valid);
    }
}

TEST(RelayPayloads, MalformedPayloadsAreRefusedWithTheirReason)
{
    // A 1 followed by zeros encodes the identity point of Ed25519: a point on the curve, but of
    // small order, which the key check is expected to refuse.
    std::array<std::uint8_t, 32> small_order {};
    small_order[0] = 1;
    std::vector<std::uint8_t> bad_id_auth(small_order.begin(), small_order.end());
    // Padded to the full 96 bytes, so that the size check passes and the id is what fails.
    bad_id_auth.resize(96);
    // The size is right at 33 bytes, so the parser gets as far as the version.
    std::vector<std::uint8_t> wrong_version(33, 0);
    wrong_version[0] = 2;

    EXPECT_EQ(parse_challenge(std::vector<std::uint8_t>(32)).error(), "a challenge is 33 bytes, not 32");
    EXPECT_EQ(parse_challenge(wrong_version).error(), "the relay speaks protocol version 2, not 1");
    EXPECT_EQ(parse_client_auth(std::vector<std::uint8_t>(95)).error(), "a client auth is 96 bytes, not 95");
    EXPECT_EQ(parse_client_auth(bad_id_auth).error(), "bad endpoint id: not a valid Ed25519 public key");
    EXPECT_EQ(parse_addressed(std::vector<std::uint8_t>(31)).error(), "an addressed frame is shorter than an id");

    // An id with nothing after it is the shortest addressed payload that is accepted, one byte
    // longer than the refused one above.
    auto id = SecretKey::generate().public_key();
    auto addressed = parse_addressed(id.bytes());
    ASSERT_TRUE(addressed.has_value());
    EXPECT_EQ(addressed->id, id);
    EXPECT_TRUE(addressed->datagram.empty());

    // The newline travels as it is and turns into '?' only when the receiver parses the reason.
    auto gone = parse_peer_gone(encode_peer_gone(id, "not\nhere"));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->id, id);
    EXPECT_EQ(gone->reason, "not?here");
}

TEST(RelayPayloads, TextFromTheOtherSideIsBoundedAndPrintable)
{
    // Longer than MAX_TEXT, with an escape and a delete byte in front, so one call shows both the
    // cut and the replacement.
    std::vector<std::uint8_t> text(5000, 'a');
    text[0] = 0x1b;
    text[1] = 0x7f;
    auto shown = printable_text(text);
    EXPECT_EQ(shown.size(), MAX_TEXT);
    EXPECT_EQ(shown.substr(0, 3), "??a");
}

TEST(UpgradeHead, IsReadUpToItsBlankLineHoweverTheBytesAreSplit)
{
    std::string const message = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: p2p-relay-1\r\n\r\nFRAMES";
    // The splits fall in the head, inside the blank line and inside FRAMES. In the last case the
    // second feed() finds the head already complete and must still keep the bytes.
    for (std::size_t split = 1; split < message.size(); ++split) {
        SCOPED_TRACE(split);
        HeadReader head;
        ASSERT_TRUE(head.feed(bytes_of(message.substr(0, split))));
        ASSERT_TRUE(head.feed(bytes_of(message.substr(split))));
        ASSERT_TRUE(head.complete());
        EXPECT_EQ(head.head(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: p2p-relay-1");
        EXPECT_EQ(std::string(head.rest().begin(), head.rest().end()), "FRAMES");
    }

    // Without a blank line the head may fill the limit exactly; the next byte is refused, so a
    // peer cannot make the buffer grow for ever.
    HeadReader endless;
    EXPECT_TRUE(endless.feed(bytes_of(std::string(MAX_HTTP_HEAD, 'x'))));
    EXPECT_FALSE(endless.feed(bytes_of("x")));
    EXPECT_FALSE(endless.complete());
}

TEST(UpgradeHead, FindsATokenInAFieldsList)
{
    struct Row {
        char const* value;
        bool listed;
    };
    // The rows cover a token alone, in a list with and without blanks, as the mere start of a
    // longer word, and an empty value.
    Row const rows[] = {
        { "upgrade", true },
        { "keep-alive, upgrade", true },
        { "keep-alive,upgrade ", true },
        { "keep-alive", false },
        { "upgraded", false },
        { "", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(lists_token(row.value, "upgrade"), row.listed);
    }
}

}


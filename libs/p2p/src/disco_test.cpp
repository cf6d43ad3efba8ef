/*
 * Checks the disco messages by passing them through encode and decode with freshly generated keys.
 * The tests cover the round trip of the three message kinds, the cut of long offers, a table of
 * altered datagrams that must be refused, and the IPv4 form of mapped addresses. No socket is
 * involved.
 */
#include "disco.hpp"

#include <gtest/gtest.h>

namespace {

using namespace p2p;
using namespace p2p::detail;
using asio::ip::make_address;
using asio::ip::udp;

// Fills the id with one repeated byte, so different seeds give ids that differ throughout.
disco::Tx tx_of(std::uint8_t seed)
{
    disco::Tx tx {};
    tx.fill(seed);
    return tx;
}

TEST(Disco, MessagesReadBackForTheirRecipient)
{
    auto sender = SecretKey::generate();
    auto recipient = SecretKey::generate().public_key();
    udp::endpoint v4(make_address("192.0.2.7"), 4242);
    udp::endpoint v6(make_address("2001:db8::1"), 7);

    auto ping = disco::decode(disco::encode(sender, recipient, disco::Ping { tx_of(1) }), recipient);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->sender, sender.public_key());
    EXPECT_EQ(std::get<disco::Ping>(ping->body).tx, tx_of(1));

    auto pong = disco::decode(disco::encode(sender, recipient, disco::Pong { tx_of(2), v6 }), recipient);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(std::get<disco::Pong>(pong->body).tx, tx_of(2));
    EXPECT_EQ(std::get<disco::Pong>(pong->body).observed, v6);

    // One address of either family in the same offer checks that the reader moves on by the right
    // size, 7 bytes and then 19.
    disco::CallMeMaybe offer { { v4, v6 } };
    auto offered = disco::decode(disco::encode(sender, recipient, offer), recipient);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(std::get<disco::CallMeMaybe>(offered->body).candidates, offer.candidates);
}

TEST(Disco, OffersAreCutToTheBoundOnTheWayOut)
{
    auto sender = SecretKey::generate();
    auto recipient = SecretKey::generate().public_key();
    disco::CallMeMaybe offer;
    // The ports 1 to 40 make 40 distinct candidates, of which encode may write 16.
    for (std::uint16_t port = 1; port <= 40; ++port)
        offer.candidates.emplace_back(make_address("192.0.2.1"), port);
    auto decoded = disco::decode(disco::encode(sender, recipient, offer), recipient);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::get<disco::CallMeMaybe>(decoded->body).candidates.size(), disco::MAX_CANDIDATES);
}

TEST(Disco, AnythingNotSignedForUsIsNotDisco)
{
    auto sender = SecretKey::generate();
    auto recipient = SecretKey::generate().public_key();
    // A pong serves as the base because it has both a transaction id and an address: after the 104
    // header bytes come 1 type byte, 12 id bytes and 7 address bytes.
    auto good = disco::encode(sender, recipient, disco::Pong { tx_of(9), udp::endpoint(make_address("192.0.2.1"), 1) });
    // Where the body starts, spelled out as numbers so that the test would notice a change of the
    // header's layout.
    constexpr std::size_t BODY = 8 + 32 + 64;

    auto flip = [&](std::size_t at) {
        auto copy = good;
        copy[at] ^= 1;
        return copy;
    };
    auto resized = [&](std::size_t size) {
        auto copy = good;
        copy.resize(size);
        return copy;
    };
    auto with_count = [&](std::uint8_t count) {
        // An offer that claims more addresses than the bound, correctly signed.
        auto offer = disco::encode(sender, recipient, disco::CallMeMaybe {});
        offer[BODY + 1] = count;
        return offer;
    };
    struct Row {
        char const* name;
        std::vector<std::uint8_t> datagram;
        EndpointId for_whom;
    };
    // The row with a changed body flips a byte inside the transaction id, so the body still parses
    // and it is the signature check that refuses it. The cut-off row leaves 6 bytes where the
    // address needs 7, and so fails while parsing.
    for (auto const& row : std::vector<Row> {
             { "for another recipient", good, SecretKey::generate().public_key() },
             { "a changed magic", flip(0), recipient },
             { "a changed sender", flip(8), recipient },
             { "a changed signature", flip(8 + 32), recipient },
             { "a changed body", flip(BODY + 3), recipient },
             { "a cut-off body", resized(good.size() - 1), recipient },
             { "bytes after the body", resized(good.size() + 1), recipient },
             { "only the header", resized(BODY), recipient },
             { "an unknown type", flip(BODY), recipient },
             { "more addresses than allowed", with_count(disco::MAX_CANDIDATES + 1), recipient },
             { "fewer addresses than counted", with_count(1), recipient },
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(disco::decode(row.datagram, row.for_whom).has_value());
    }
}

TEST(Disco, MappedAddressesHaveTheirIpv4Form)
{
    udp::endpoint mapped(make_address("::ffff:192.0.2.5"), 9);
    EXPECT_EQ(disco::canonical(mapped), udp::endpoint(make_address("192.0.2.5"), 9));
    udp::endpoint plain(make_address("2001:db8::5"), 9);
    EXPECT_EQ(disco::canonical(plain), plain);
}

}

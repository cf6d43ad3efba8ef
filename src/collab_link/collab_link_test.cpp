/*
 * Pins down how collab_link reduces a pairing string to an address without a token, builds the
 * parameters of a link and words a gateway failure. The address tests encode a payload, run it
 * through address_of and compare either the decoded result or the exact error text. Most cases are
 * rows of a table, and SCOPED_TRACE adds the row's name to a failure so that the shared loop body
 * still tells which case broke.
 */
#include "collab_link/collab_link.hpp"

#include "hosts/testing/files.hpp"
#include "json/strict.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::encode_pairing;
using hosts::testing::TestMachine;
using nlohmann::json;

// The payload of a pairing string, as JSON.
json payload_of(std::string const& pairing)
{
    // Cuts the prefix off unchecked, and substr throws when the text is shorter than the prefix,
    // so check starts_with before calling this.
    auto bytes = pairings::decode_base64url(std::string_view(pairing).substr(pairings::PAIRING_PREFIX.size()));
    EXPECT_TRUE(bytes) << bytes.error();
    // After a failed decode, "null" still parses, so the test goes on with a JSON null and fails
    // by comparison instead of by an exception.
    return json::parse(bytes.value_or("null"));
}

TEST(AddressOfTest, EmptiesTheTokenAndKeepsTheRest)
{
    auto const m = TestMachine::make();
    json const relays = {"https://relay.example.net", "https://other.example.net"};
    struct Row {
        char const* name;
        std::string pairing;
        json expected; // the address's payload
    };
    // The last row shows that a null payload is not refused: it becomes an object that holds just
    // the empty token.
    Row const rows[] = {
        {"with a token", encode_pairing({{"id", m.hex}, {"relays", relays}, {"token", "secret"}}),
            {{"id", m.hex}, {"relays", relays}, {"token", ""}}},
        {"without a token", encode_pairing({{"id", m.hex}, {"relays", relays}}),
            {{"id", m.hex}, {"relays", relays}, {"token", ""}}},
        {"white space around", "\n  " + encode_pairing({{"id", m.hex}, {"relays", relays}, {"token", "s"}}) + " \t",
            {{"id", m.hex}, {"relays", relays}, {"token", ""}}},
        {"other members stay", encode_pairing({{"id", m.hex}, {"relays", relays}, {"token", "s"}, {"label", "box"}}),
            {{"id", m.hex}, {"label", "box"}, {"relays", relays}, {"token", ""}}},
        {"a null payload", encode_pairing(nullptr), {{"token", ""}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const address = collab_link::address_of(row.pairing);
        // ASSERT rather than EXPECT, because the lines below dereference the address. It leaves
        // the whole test, so the rows after a failing one do not run.
        ASSERT_TRUE(address) << address.error();
        ASSERT_TRUE(address->starts_with(pairings::PAIRING_PREFIX));
        EXPECT_EQ(payload_of(*address), row.expected);
        // Compact, members in ascending order.
        auto const bytes = pairings::decode_base64url(std::string_view(*address).substr(pairings::PAIRING_PREFIX.size()));
        // nlohmann::json sorts object members by key, so dump() gives these bytes whatever order
        // the row lists them in. The comparison of parsed values above would miss a changed order
        // or added space.
        EXPECT_EQ(*bytes, row.expected.dump());
        // An address is its own address.
        EXPECT_EQ(collab_link::address_of(*address), *address);
    }
}

TEST(AddressOfTest, RefusesWhatIsNoPairingString)
{
    auto const m = TestMachine::make();
    auto const good = m.pairing("s");
    auto const body = good.substr(pairings::PAIRING_PREFIX.size());
    struct Row {
        char const* name;
        std::string text;
        std::string error;
    };
    // Offsets count from the end of the prefix. In "Zh" the two symbols carry 12 bits for one byte
    // of 8; 'h' is 33, binary 100001, so its last four bits are 0001 and not zero.
    Row const rows[] = {
        {"prefix in capitals", "KESTRANEP2P1:" + body, "not a pairing string"},
        {"no prefix", body, "not a pairing string"},
        {"padding", "kestranep2p1:Zg==", "pairing string is not valid base64url: invalid symbol '=' at offset 2"},
        {"stray bits", "kestranep2p1:Zh", "pairing string is not valid base64url: invalid last symbol 'h' at offset 1: its unused bits are not zero"},
        {"not JSON", "kestranep2p1:" + pairings::encode_base64url("{"),
            "bad pairing payload: " + ::json::parse_strict("{").error()},
        {"an array payload", encode_pairing({m.hex, {"https://relay.example.net"}}), "bad pairing payload: array is not an object"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const address = collab_link::address_of(row.text);
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error(), row.error);
    }
}

TEST(LinkParamsTest, CarriesThePeersAddressAndTheLinksToken)
{
    // "abc" does not decode to JSON, yet the pairing comes out unchanged: link_params passes it on
    // without reading its payload.
    auto const params = collab_link::link_params({"m-1", "Build box", "kestranep2p1:abc"}, "minted");
    EXPECT_EQ(params.dump(), R"({"machine":"m-1","machine_name":"Build box","pairing":"kestranep2p1:abc","token":"minted"})");
}

TEST(DescribeTest, NamesTheMachineOnlyForTheGatewaysOwnRefusal)
{
    struct Row {
        char const* name;
        gateway::GatewayError error;
        std::string text;
    };
    // Only the rpc row gains the "Build box: " prefix; the other kinds keep their own text, even
    // where that names the host by id.
    Row const rows[] = {
        {"the gateway's refusal", gateway::GatewayError::rpc(-32000, "collab is off"), "Build box: collab is off"},
        {"a timeout", gateway::GatewayError::timeout("p2p:abc", 8000), "request to host `p2p:abc` timed out after 8000ms"},
        {"not connected", gateway::GatewayError::not_connected("p2p:abc"), "not connected to host `p2p:abc`"},
        {"transport", gateway::GatewayError::transport("connection lost"), "transport error: connection lost"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(collab_link::describe("Build box", row.error), row.text);
    }
}

}

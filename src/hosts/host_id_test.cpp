/*
 * Feeds one generated machine's id, in several spellings, through both the canonical form and the
 * endpoint lookup. Spellings that parse must all give the same host id and the same endpoint; the
 * others must come back unchanged and name no endpoint.
 */
#include "hosts/host_id.hpp"

#include "hosts/testing/files.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::TestMachine;

TEST(HostIdTest, EveryFormOfAnEndpointIdGivesTheCanonicalHostId)
{
    auto const m = TestMachine::make();
    struct Row {
        char const* name;
        std::string host_id;
        std::string canonical;
        bool names_endpoint;
    };
    Row const rows[] = {
        {"canonical", m.host_id, m.host_id, true},
        {"capitals", m.upper_host_id(), m.host_id, true},
        {"base32", m.base32_host_id(), m.host_id, true},
        {"base32 in lower case", "p2p:" + [&] {
             auto text = hosts::testing::base32(m.id.bytes());
             for (auto& c : text)
                 c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return text;
         }(),
            m.host_id, true},
        {"this computer", "local", "local", false},
        {"the prefix in capitals", "P2P:" + m.hex, "P2P:" + m.hex, false},
        {"one digit short", "p2p:" + m.hex.substr(1), "p2p:" + m.hex.substr(1), false},
        {"no prefix", m.hex, m.hex, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // For rows that name no endpoint, the expected text is the input itself.
        EXPECT_EQ(hosts::canonical_host_id(row.host_id), row.canonical);
        auto const id = hosts::endpoint_of(row.host_id);
        EXPECT_EQ(id.has_value(), row.names_endpoint);
        if (id)
            EXPECT_EQ(*id, m.id);
    }
}

}

/*
 * Checks, row by row, the two forms of a gateway error (its message and its JSON for the page) and
 * the serialized form of an event. Each row pairs an input with the exact output expected of it.
 * The checks do not stop at a mismatch, and a scoped trace names the row, so one run reports every
 * row that differs.
 */
#include "gateway/error.hpp"
#include "gateway/messages.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::GatewayError;
using nlohmann::json;

TEST(GatewayError, TextAndPageForm)
{
    struct Row {
        char const* name;
        GatewayError error;
        std::string text;
        json page;
    };
    // The last two rows differ only in the gateway's version: a missing one reads as `unknown` in
    // the text but stays in the JSON as null, so the page still finds the key.
    std::vector<Row> const rows {
        { "not connected", GatewayError::not_connected("local"), "not connected to host `local`",
            { { "type", "not_connected" }, { "host_id", "local" } } },
        { "transport", GatewayError::transport("connection lost"), "transport error: connection lost",
            { { "type", "transport" }, { "message", "connection lost" } } },
        { "rpc", GatewayError::rpc(-32000, "boom"), "gateway error -32000: boom",
            { { "type", "rpc" }, { "code", -32000 }, { "message", "boom" } } },
        { "protocol mismatch", GatewayError { GatewayError::ProtocolMismatch { 1, 2 } },
            "protocol mismatch: client speaks 1, gateway speaks 2", { { "type", "protocol_mismatch" }, { "client", 1 }, { "gateway", 2 } } },
        { "timeout", GatewayError::timeout("local", 8000), "request to host `local` timed out after 8000ms",
            { { "type", "timeout" }, { "host_id", "local" }, { "ms", 8000 } } },
        { "incompatible with both versions", GatewayError::incompatible("0.2.0", "0.1.1"),
            "gateway is incompatible (gateway 0.2.0, app expects 0.1.1)",
            { { "type", "incompatible" }, { "gateway", "0.2.0" }, { "expected", "0.1.1" } } },
        { "incompatible without the gateway's version", GatewayError::incompatible(std::nullopt, "0.1.1"),
            "gateway is incompatible (gateway unknown, app expects 0.1.1)",
            { { "type", "incompatible" }, { "gateway", nullptr }, { "expected", "0.1.1" } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.text(), row.text);
        EXPECT_EQ(row.error.to_json(), row.page);
    }
}

TEST(GwEventPayload, WritesOneCompactItem)
{
    struct Row {
        char const* name;
        gateway::GwEventPayload payload;
        std::string text;
    };
    // The params object sorts its keys, so the second row is given b before a and expects a before
    // b, while the three outer keys keep the order in which they are written.
    std::vector<Row> const rows {
        { "the keys in their fixed order", { "local", "gateway.health", json { { "healthy", true } } },
            R"({"host_id":"local","method":"gateway.health","params":{"healthy":true}})" },
        { "quotes and backslashes escaped", { "p2p:\"x\\", "od\"d", json { { "b", 1 }, { "a", { 1, 2 } } } },
            R"({"host_id":"p2p:\"x\\","method":"od\"d","params":{"a":[1,2],"b":1}})" },
        { "control characters escaped", { "local", "a\nb", nullptr }, R"({"host_id":"local","method":"a\nb","params":null})" },
        { "text beyond ASCII kept", { "local", "caf\xc3\xa9", "\xe2\x80\x94" },
            "{\"host_id\":\"local\",\"method\":\"caf\xc3\xa9\",\"params\":\"\xe2\x80\x94\"}" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from `[` shows that the item is appended: a call that cleared or replaced the
        // buffer would lose the bracket and fail the comparison.
        std::string out = "[";
        row.payload.append_json(out);
        EXPECT_EQ(out, "[" + row.text);
        // Whatever it holds, the item reads back as the payload.
        auto const parsed = json::parse(row.text);
        EXPECT_EQ(parsed["host_id"], row.payload.host_id);
        EXPECT_EQ(parsed["method"], row.payload.method);
        EXPECT_EQ(parsed["params"], row.payload.params);
    }
}

}

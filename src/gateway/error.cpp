/*
 * Turns a GatewayError into a sentence or a tagged JSON object. Both methods visit the variant
 * with one lambda per kind and no catch-all, so a kind added without its lambda in each of them
 * does not compile.
 */
#include "gateway/error.hpp"

#include <fmt/format.h>

namespace gateway {

namespace {

// Inherits from the lambdas it is given; the using line merges their call operators into one
// overload set, without which the call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}

std::string GatewayError::text() const
{
    // An absent version is worded as unknown: no gateway version and an expected 2.1 end in
    // "(gateway unknown, app expects 2.1)".
    return std::visit(Overloaded {
                          [](NotConnected const& e) { return fmt::format("not connected to host `{}`", e.host_id); },
                          [](Transport const& e) { return fmt::format("transport error: {}", e.message); },
                          [](Rpc const& e) { return fmt::format("gateway error {}: {}", e.code, e.message); },
                          [](ProtocolMismatch const& e) {
                              return fmt::format("protocol mismatch: client speaks {}, gateway speaks {}", e.client, e.gateway);
                          },
                          [](Timeout const& e) { return fmt::format("request to host `{}` timed out after {}ms", e.host_id, e.ms); },
                          [](Incompatible const& e) {
                              return fmt::format("gateway is incompatible (gateway {}, app expects {})",
                                  e.gateway.value_or("unknown"), e.expected.value_or("unknown"));
                          },
                      },
        kind);
}

nlohmann::json GatewayError::to_json() const
{
    // Both arms are built as json so that the conditional has one type. An empty string stays a
    // string; only an absent one becomes null.
    auto text_or_null = [](std::optional<std::string> const& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    // Each lambda names nlohmann::json as its result, since std::visit needs the same return type
    // from every alternative.
    return std::visit(Overloaded {
                          [](NotConnected const& e) { return nlohmann::json { { "type", "not_connected" }, { "host_id", e.host_id } }; },
                          [](Transport const& e) { return nlohmann::json { { "type", "transport" }, { "message", e.message } }; },
                          [](Rpc const& e) {
                              return nlohmann::json { { "type", "rpc" }, { "code", e.code }, { "message", e.message } };
                          },
                          [](ProtocolMismatch const& e) {
                              return nlohmann::json { { "type", "protocol_mismatch" }, { "client", e.client }, { "gateway", e.gateway } };
                          },
                          [](Timeout const& e) {
                              return nlohmann::json { { "type", "timeout" }, { "host_id", e.host_id }, { "ms", e.ms } };
                          },
                          [&](Incompatible const& e) {
                              return nlohmann::json { { "type", "incompatible" }, { "gateway", text_or_null(e.gateway) },
                                  { "expected", text_or_null(e.expected) } };
                          },
                      },
        kind);
}

}

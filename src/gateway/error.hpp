// The failure of a gateway request, the same for every caller in the program: its kind and fields,
// the sentence a subsystem shows, and the JSON object the page receives, tagged by "type".
//
//   co_return std::unexpected(gateway::GatewayError::not_connected("local"));
//   reply.err(error.to_json());        // {"host_id":"local","type":"not_connected"}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace gateway {

struct GatewayError {
    // The host has no connection actor, or its actor has ended.
    struct NotConnected {
        std::string host_id;
        friend bool operator==(NotConnected const&, NotConnected const&) = default;
    };
    // The request could not travel: the connection went, a write failed, the actor dropped it.
    struct Transport {
        std::string message;
        friend bool operator==(Transport const&, Transport const&) = default;
    };
    // The gateway answered with an error of its own.
    struct Rpc {
        std::int64_t code = 0;
        std::string message;
        friend bool operator==(Rpc const&, Rpc const&) = default;
    };
    // The two sides speak different protocol numbers.
    struct ProtocolMismatch {
        std::uint64_t client = 0;
        std::uint64_t gateway = 0;
        friend bool operator==(ProtocolMismatch const&, ProtocolMismatch const&) = default;
    };
    // The request's deadline passed; `ms` is the base allowance.
    struct Timeout {
        std::string host_id;
        std::uint64_t ms = 0;
        friend bool operator==(Timeout const&, Timeout const&) = default;
    };
    // The gateway's version is blocked; either version may be unknown.
    struct Incompatible {
        std::optional<std::string> gateway;
        std::optional<std::string> expected;
        friend bool operator==(Incompatible const&, Incompatible const&) = default;
    };

    std::variant<NotConnected, Transport, Rpc, ProtocolMismatch, Timeout, Incompatible> kind;

    static GatewayError not_connected(std::string host_id) { return { NotConnected { std::move(host_id) } }; }
    static GatewayError transport(std::string message) { return { Transport { std::move(message) } }; }
    static GatewayError rpc(std::int64_t code, std::string message) { return { Rpc { code, std::move(message) } }; }
    static GatewayError timeout(std::string host_id, std::uint64_t ms) { return { Timeout { std::move(host_id), ms } }; }
    static GatewayError incompatible(std::optional<std::string> gateway, std::optional<std::string> expected)
    {
        return { Incompatible { std::move(gateway), std::move(expected) } };
    }

    // "not connected to host `local`", "transport error: connection lost", "gateway error -32000: boom".
    std::string text() const;
    // The page's form: "type" names the kind, one key per field; an absent text is null.
    nlohmann::json to_json() const;

    friend bool operator==(GatewayError const&, GatewayError const&) = default;
};

inline nlohmann::json gateway_error_json(GatewayError const& error)
{
    return error.to_json();
}

}

// The message shapes of the gateway line protocol as this daemon reads and writes them: requests
// in, responses and notifications out, one compact JSON object per line. Also the error codes it
// answers and a reader of request parameters whose errors name the parameter in backticks, which
// is how a client learns which parameter this daemon did not take.
//
//   auto request = gw::rpc::parse_request(line);          // or the error response to send
//   gw::rpc::Params params(request->params);
//   auto session_id = params.string("session_id");        // -32602 "... `session_id` ..."
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gw::rpc {

using json = nlohmann::json;

namespace code {
inline constexpr int parse_error = -32700;      // the line is not JSON
inline constexpr int invalid_request = -32600;  // JSON, but not a request; also a line over the bound
inline constexpr int method_not_found = -32601; // no method of that name
inline constexpr int invalid_params = -32602;   // a parameter is missing or mistyped; named in backticks
inline constexpr int internal_error = -32603;   // the daemon failed while answering
inline constexpr int busy = -32000;             // one of the daemon's bounds was reached
inline constexpr int not_found = -32001;        // the session or approval named does not exist
} // namespace code

struct Error {
    int code;
    std::string message;
};

template<class T>
using Result = std::expected<T, Error>;

struct Request {
    json id;          // a non-negative integer or a string, echoed in the response
    std::string method;
    json params;      // always an object; absent or null params read as {}
};

// Reads one line (already trimmed) as a request. A line that is not one gives the error response
// to send back instead; its id is the request's when it could be read, else null.
std::expected<Request, json> parse_request(std::string_view line);

json result_response(json const& id, json result);
json error_response(json const& id, Error const& error);
json notification(std::string_view method, json params);

// The compact JSON text of one message, without the line ending. Bytes that are not UTF-8 are
// replaced rather than failing the write.
std::string to_line(json const& message);

Error missing_parameter(std::string_view name);
Error wrong_type(std::string_view name, std::string_view expected);

// Typed access to the members of a params object. An optional member may be absent or null.
class Params {
public:
    explicit Params(json const& object)
        : m_object(object)
    {
    }

    Result<std::string> string(std::string_view name) const;
    Result<std::optional<std::string>> optional_string(std::string_view name) const;
    // A member that must be present and may be null (null clears a value).
    Result<std::optional<std::string>> nullable_string(std::string_view name) const;
    Result<bool> boolean(std::string_view name) const;
    Result<std::optional<bool>> optional_boolean(std::string_view name) const;
    // A non-negative integer (2.0 or "2" do not count).
    Result<std::uint64_t> count(std::string_view name) const;
    Result<std::optional<std::uint64_t>> optional_count(std::string_view name) const;
    // A member that may be missing or null.
    Result<std::optional<std::uint64_t>> nullable_count(std::string_view name) const;
    // An integer that may be negative (a time zone's offset); absent or null: nothing.
    Result<std::optional<std::int64_t>> optional_integer(std::string_view name) const;
    // The member as sent, for a parameter of more than one shape; nullptr when absent or null.
    json const* optional_value(std::string_view name) const;
    // nullptr when absent or null.
    Result<json const*> optional_object(std::string_view name) const;
    Result<json const*> array(std::string_view name) const;
    Result<json const*> optional_array(std::string_view name) const;

private:
    json const* find(std::string_view name) const;

    json const& m_object;
};

} // namespace gw::rpc

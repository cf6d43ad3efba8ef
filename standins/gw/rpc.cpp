/*
 * Turns a line of text into a checked request, builds the JSON replies, and reads typed members
 * out of a params object. A line goes through parse_request, which yields a Request or a finished
 * error response; the params can then be wrapped in Params and read by name. The required readers
 * call their optional counterparts and turn an empty result into a missing-parameter error, so
 * each type rule stands in one place. Parameter failures travel as Error values, which
 * error_response puts into a message.
 */
#include "rpc.hpp"

#include <fmt/format.h>

namespace gw::rpc {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the reader needs the rest.
std::string without_exception_tag(std::string_view what)
{
    if (what.starts_with('[')) {
        if (auto end = what.find("] "); end != std::string_view::npos)
            what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Both storage kinds are checked: the parser stores 7 as unsigned, while a json value built in
// code from an int 7 is signed. -1 fails, and so does 2.0, which is stored as floating point.
bool is_count(json const& value)
{
    if (value.is_number_unsigned())
        return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

} // namespace

std::expected<Request, json> parse_request(std::string_view line)
{
    json value;
    try {
        value = json::parse(line);
    } catch (json::parse_error const& error) {
        return std::unexpected(error_response(nullptr, { code::parse_error, without_exception_tag(error.what()) }));
    }
    if (!value.is_object())
        return std::unexpected(error_response(nullptr, { code::invalid_request, "a request must be a JSON object" }));

    // The id is checked before the method so that later errors can carry it and the client can
    // match them to its request. Until it is known to be usable, errors go out with a null id.
    auto id = value.find("id");
    if (id == value.end() || id->is_null())
        return std::unexpected(error_response(nullptr, { code::invalid_request, "the request has no `id`" }));
    if (!is_count(*id) && !id->is_string())
        return std::unexpected(error_response(nullptr,
            { code::invalid_request, "`id` must be a non-negative integer or a string" }));

    auto method = value.find("method");
    if (method == value.end() || !method->is_string())
        return std::unexpected(error_response(*id, { code::invalid_request, "`method` must be a string" }));

    Request request { *id, method->get<std::string>(), json::object() };
    if (auto params = value.find("params"); params != value.end() && !params->is_null()) {
        if (!params->is_object())
            return std::unexpected(error_response(*id, wrong_type("params", "an object")));
        request.params = std::move(*params);
    }
    return request;
}

json result_response(json const& id, json result)
{
    return json { { "id", id }, { "result", std::move(result) } };
}

json error_response(json const& id, Error const& error)
{
    return json { { "id", id }, { "error", { { "code", error.code }, { "message", error.message } } } };
}

json notification(std::string_view method, json params)
{
    return json { { "method", method }, { "params", std::move(params) } };
}

std::string to_line(json const& message)
{
    // An indent of -1 adds no line breaks and dump escapes those inside strings, so the text stays
    // on one line. The default strict handler would throw on bytes that are not UTF-8.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error missing_parameter(std::string_view name)
{
    return { code::invalid_params, fmt::format("missing required parameter `{}`", name) };
}

Error wrong_type(std::string_view name, std::string_view expected)
{
    // The expected text brings its own article: "cwd" with "a string" ends in "must be a string".
    return { code::invalid_params, fmt::format("parameter `{}` must be {}", name, expected) };
}

// Folds absent and null into nullptr, so the readers built on it treat both alike. The pointer
// leads into the object given to the constructor and holds only while that object lives unchanged.
json const* Params::find(std::string_view name) const
{
    auto it = m_object.find(name);
    if (it == m_object.end() || it->is_null())
        return nullptr;
    return &*it;
}

Result<std::optional<std::string>> Params::optional_string(std::string_view name) const
{
    json const* value = find(name);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(wrong_type(name, "a string"));
    return value->get<std::string>();
}

// Two layers are unwrapped: the outer one holds a type error, the optional inside tells whether
// there was a value. So null gives the missing-parameter error and 5 gives the wrong-type error.
Result<std::string> Params::string(std::string_view name) const
{
    auto value = optional_string(name);
    if (!value)
        return std::unexpected(value.error());
    if (!value->has_value())
        return std::unexpected(missing_parameter(name));
    return std::move(**value);
}

Result<std::optional<std::string>> Params::nullable_string(std::string_view name) const
{
    // Looks in the object directly, because find() returns the same nullptr for an absent member,
    // which is an error here, and for null, which is a valid empty value.
    auto it = m_object.find(name);
    if (it == m_object.end())
        return std::unexpected(missing_parameter(name));
    if (it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(wrong_type(name, "a string or null"));
    return it->get<std::string>();
}

Result<std::optional<bool>> Params::optional_boolean(std::string_view name) const
{
    json const* value = find(name);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_boolean())
        return std::unexpected(wrong_type(name, "a boolean"));
    return value->get<bool>();
}

Result<bool> Params::boolean(std::string_view name) const
{
    auto value = optional_boolean(name);
    if (!value)
        return std::unexpected(value.error());
    if (!value->has_value())
        return std::unexpected(missing_parameter(name));
    return **value;
}

Result<std::optional<std::uint64_t>> Params::optional_count(std::string_view name) const
{
    json const* value = find(name);
    if (value == nullptr)
        return std::nullopt;
    if (!is_count(*value))
        return std::unexpected(wrong_type(name, "a non-negative integer"));
    return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> Params::nullable_count(std::string_view name) const
{
    json const* value = find(name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    return optional_count(name);
}

Result<std::optional<std::int64_t>> Params::optional_integer(std::string_view name) const
{
    json const* value = find(name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    if (!value->is_number_integer())
        return std::unexpected(wrong_type(name, "an integer"));
    return value->get<std::int64_t>();
}

json const* Params::optional_value(std::string_view name) const
{
    json const* value = find(name);
    return value == nullptr || value->is_null() ? nullptr : value;
}

Result<std::uint64_t> Params::count(std::string_view name) const
{
    auto value = optional_count(name);
    if (!value)
        return std::unexpected(value.error());
    if (!value->has_value())
        return std::unexpected(missing_parameter(name));
    return **value;
}

Result<json const*> Params::optional_object(std::string_view name) const
{
    json const* value = find(name);
    if (value != nullptr && !value->is_object())
        return std::unexpected(wrong_type(name, "an object"));
    return value;
}

Result<json const*> Params::optional_array(std::string_view name) const
{
    json const* value = find(name);
    if (value != nullptr && !value->is_array())
        return std::unexpected(wrong_type(name, "an array"));
    return value;
}

Result<json const*> Params::array(std::string_view name) const
{
    auto value = optional_array(name);
    if (!value)
        return std::unexpected(value.error());
    // An empty array is not missing: [] yields a pointer to it, while an absent or null member
    // ends here.
    if (*value == nullptr)
        return std::unexpected(missing_parameter(name));
    return *value;
}

} // namespace gw::rpc

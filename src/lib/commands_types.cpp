/*
 * Turns the JSON values of command arguments into records. Each reader first checks the JSON
 * shape, then reads the members one after another, and the first one that fails ends the read with
 * its error text, so a caller gets a complete record or a message, never a half-filled record. The
 * readers hold no state and may be called in any order.
 */
#include "lib/commands_types.hpp"

#include "rt/try.hpp"

namespace lib::args {

namespace {

// A coordinate or a size: any JSON number, integer or not.
struct Number {
    double value = 0;
};

}

template<>
struct Read<Number> {
    static std::expected<Number, std::string> from(nlohmann::json const& value)
    {
        // Only JSON numbers pass: 12 and 12.5 are read, the string "12" is refused.
        if (!value.is_number())
            return std::unexpected(invalid_type(value, "a number"));
        return Number {value.get<double>()};
    }
};

std::expected<Rect, std::string> Read<Rect>::from(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "an object {x, y, width, height}"));
    // Only the type of each member is checked; a negative or zero size is passed on as it came.
    Rect rect;
    rect.x = TRY(field<Number>(value, "x")).value;
    rect.y = TRY(field<Number>(value, "y")).value;
    rect.width = TRY(field<Number>(value, "width")).value;
    rect.height = TRY(field<Number>(value, "height")).value;
    return rect;
}

std::expected<NetMachine, std::string> Read<NetMachine>::from(nlohmann::json const& value)
{
    // The same two values may come as an array, in the order host_id, name.
    if (value.is_array()) {
        // The length is settled before any indexing, because reading a const JSON array past its
        // end is undefined in nlohmann::json.
        if (value.size() != 2)
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
        NetMachine machine;
        machine.host_id = TRY(Read<std::string>::from(value[0]));
        machine.name = TRY(Read<std::string>::from(value[1]));
        return machine;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "an object {host_id, name}"));
    NetMachine machine;
    machine.host_id = TRY(field<std::string>(value, "host_id"));
    machine.name = TRY(field<std::string>(value, "name"));
    return machine;
}

std::expected<NotificationOptions, std::string> Read<NotificationOptions>::from(nlohmann::json const& value)
{
    // The same three values may come as an array, in the order title, body, sound.
    if (value.is_array()) {
        if (value.size() != 2 && value.size() != 3)
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 2 or 3 elements");
        NotificationOptions options;
        options.title = TRY(Read<std::string>::from(value[0]));
        options.body = TRY(Read<std::string>::from(value[1]));
        // A null third element counts as a missing one: ["a", "b"] and ["a", "b", null] give equal
        // records with no sound.
        if (value.size() == 3 && !value[2].is_null())
            options.sound = TRY(Read<std::string>::from(value[2]));
        return options;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "an object {title, body, sound}"));
    NotificationOptions options;
    options.title = TRY(field<std::string>(value, "title"));
    options.body = TRY(field<std::string>(value, "body"));
    options.sound = TRY(optional_field<std::string>(value, "sound"));
    return options;
}

}

/*
 * Turns terminal frames into bytes and back, and builds the JSON texts for the page. Sending goes
 * through encode_frame, with resize_payload supplying the body of a resize; receiving takes
 * decode_header first, then classify on the complete payload. The code keeps no state and does no
 * I/O, so the order of those steps is up to the caller.
 */
#include "terminal/frames.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace terminal {

namespace {

void put_u32(std::string& out, std::uint32_t value)
{
    out += static_cast<char>((value >> 24) & 0xff);
    out += static_cast<char>((value >> 16) & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

std::uint32_t get_u32(std::string_view bytes)
{
    // Through unsigned char first: plain char may be signed, and 0xff would then widen to
    // 0xffffffff and spoil the other bytes.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::uint16_t get_u16(std::string_view bytes)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i])); };
    return static_cast<std::uint16_t>((b(0) << 8) | b(1));
}

}

std::string encode_frame(std::uint8_t kind, std::string_view payload)
{
    std::string frame;
    frame.reserve(FRAME_HEADER_BYTES + payload.size());
    frame += static_cast<char>(kind);
    // The length field has 32 bits, so the payload size must fit in them. Three bytes of payload
    // give 00 00 00 03.
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.append(payload);
    return frame;
}

FrameHeader decode_header(std::span<char const, FRAME_HEADER_BYTES> header)
{
    std::string_view bytes(header.data(), header.size());
    return { static_cast<std::uint8_t>(bytes[0]), get_u32(bytes.substr(1)) };
}

// 80 columns by 24 rows become 00 50 00 18.
std::string resize_payload(std::uint16_t cols, std::uint16_t rows)
{
    std::string payload;
    payload += static_cast<char>(cols >> 8);
    payload += static_cast<char>(cols & 0xff);
    payload += static_cast<char>(rows >> 8);
    payload += static_cast<char>(rows & 0xff);
    return payload;
}

// Sizes are checked before get_u32 and get_u16 index the payload. An empty data frame still counts
// as Output.
Seen classify(std::uint8_t kind, std::string_view payload)
{
    switch (kind) {
    case kind::data:
        return Output {};
    case kind::exit:
        if (payload.size() == 4)
            return Exited { get_u32(payload) };
        break;
    case kind::restore:
        if (payload.size() == 4)
            return Control { restore_message(get_u16(payload), get_u16(payload.substr(2))) };
        break;
    case kind::ready:
        if (payload.empty())
            return Control { ready_message() };
        break;
    default:
        break;
    }
    return Ignored {};
}

std::string restore_message(std::uint16_t cols, std::uint16_t rows)
{
    // Doubled braces are literal ones to fmt.
    return fmt::format(R"({{"type":"restore","cols":{},"rows":{}}})", cols, rows);
}

std::string ready_message()
{
    return R"({"type":"ready"})";
}

std::string exit_message(std::uint32_t code)
{
    return nlohmann::json { { "code", code }, { "type", "exit" } }.dump();
}

std::string closed_message(std::string_view message)
{
    // Bytes in the message that are not UTF-8 become U+FFFD; the default handler would throw.
    return nlohmann::json { { "message", message }, { "type", "closed" } }.dump(-1, ' ', false,
        nlohmann::json::error_handler_t::replace);
}

}

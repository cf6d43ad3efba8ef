// The frames of a terminal connection, both ways: a kind byte, a 4-byte big-endian payload length,
// the payload. And the JSON texts that a terminal sends to the page beside the raw output.
//
//   auto frame = terminal::encode_frame(terminal::kind::resize, terminal::resize_payload(80, 24));
//   auto seen = terminal::classify(header.kind, payload);   // what the page gets for it
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace terminal {

namespace kind {
inline constexpr std::uint8_t data = 0;    // input to the gateway, output from it
inline constexpr std::uint8_t resize = 1;  // to the gateway: columns, rows
inline constexpr std::uint8_t exit = 2;    // from the gateway: the shell's exit code
inline constexpr std::uint8_t restore = 4; // from the gateway: the size of a screen about to be replayed
inline constexpr std::uint8_t ready = 5;   // from the gateway: live output begins
}

inline constexpr std::size_t FRAME_HEADER_BYTES = 5;
// The largest payload read from a gateway; a longer one means the stream is corrupt.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 1'048'576;

struct FrameHeader {
    std::uint8_t kind = 0;
    std::uint32_t length = 0;
    friend bool operator==(FrameHeader const&, FrameHeader const&) = default;
};

// The whole frame in one buffer.
std::string encode_frame(std::uint8_t kind, std::string_view payload);

FrameHeader decode_header(std::span<char const, FRAME_HEADER_BYTES> header);

// Columns then rows, each unsigned 16-bit big-endian.
std::string resize_payload(std::uint16_t cols, std::uint16_t rows);

// What one frame from the gateway means for the page.
struct Output { };             // pass the payload on as one binary message
struct Control {               // a JSON text message: restore or ready
    std::string text;
    friend bool operator==(Control const&, Control const&) = default;
};
struct Exited {                // the shell is gone: the terminal ends
    std::uint32_t code = 0;
    friend bool operator==(Exited const&, Exited const&) = default;
};
struct Ignored { };            // a kind the client does not read, or a payload of the wrong size
using Seen = std::variant<Output, Control, Exited, Ignored>;

Seen classify(std::uint8_t kind, std::string_view payload);

// {"type":"restore","cols":C,"rows":R} and {"type":"ready"}, fields in this order.
std::string restore_message(std::uint16_t cols, std::uint16_t rows);
std::string ready_message();
// {"code":N,"type":"exit"} and {"message":M,"type":"closed"}, keys in name order.
std::string exit_message(std::uint32_t code);
std::string closed_message(std::string_view message);

}

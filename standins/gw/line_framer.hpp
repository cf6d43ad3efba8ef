// Cuts the byte stream of one connection into request lines, with a bound on a line's length.
//
// A line ends at "\n"; surrounding white space (a "\r" before the "\n" included) is trimmed and
// empty lines are skipped. A line whose bytes before its "\n" outgrow the bound is reported once,
// as soon as it does, and the framer then drops bytes up to the next "\n" and goes on from there,
// so one oversized request costs its sender an error and not the connection.
//
//   LineFramer framer(8 << 20);
//   for (auto& frame : framer.feed(bytes)) { ... }
//   if (auto last = framer.finish()) { ... }   // at end of stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw {

class LineFramer {
public:
    struct Line {
        std::string text; // trimmed, never empty
        bool operator==(Line const&) const = default;
    };
    struct Overlong {
        // The request id read from the start of the line, when it starts the way a request
        // with an integer id does, so that the refusal can name the request it refuses.
        std::optional<std::uint64_t> id;
        bool operator==(Overlong const&) const = default;
    };
    using Frame = std::variant<Line, Overlong>;

    explicit LineFramer(std::size_t max_line_bytes);

    // Takes the next bytes of the stream; returns the frames they complete, in order.
    std::vector<Frame> feed(std::string_view bytes);

    // At the end of the stream: the last line when it had no "\n".
    std::optional<Frame> finish();

    // The bytes of an unfinished line, taken out (nothing while an overlong line is skipped):
    // what follows the last line when the stream stops being lines.
    std::string take_partial();

private:
    void drop_partial();

    std::size_t m_max;
    std::string m_partial;
    bool m_skipping = false;
};

// The id of a request line from its first bytes: `{"id":<digits>` with optional white space, the
// digits fitting 64 bits and ending the number. Anything else gives nothing.
std::optional<std::uint64_t> leading_request_id(std::string_view start);

} // namespace gw

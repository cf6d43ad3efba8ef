/*
 * Turns an error reported by the page into a crash event. The reporting call first checks that a
 * client runs and reports are enabled, and only then builds the event and captures it. Building
 * splits the stack text into lines, parses each one on its own and leaves out those that are not
 * frames, so a stack in an unknown format still gives an event, just without a stack trace. No
 * state is kept here apart from the two flags read from the client.
 */
#include "telemetry/telemetry.hpp"

#include "telemetry/detail/text.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace telemetry {

namespace {

constexpr std::size_t MAX_STACK_LINES = 50;
constexpr std::size_t MAX_TYPE_CHARS = 80;
constexpr std::size_t MAX_FUNCTION_CHARS = 120;

using detail::trim;

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n)
{
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls where character n + 1 starts and never splits one: with n = 2, "aéb" gives the three
    // bytes of "aé".
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n)
                return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

// An unsigned decimal number that fits in 64 bits, with at most one leading "+".
std::optional<std::uint64_t> line_number(std::string_view text)
{
    // std::from_chars takes no plus sign, so one is removed here; a second one then fails the
    // digit check.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // The empty check must stay: all_of is true for an empty text, which is what "+" or a missing
    // number leaves.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 18446744073709551616 is one too many for 64 bits and is
    // refused, not wrapped.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}

std::optional<JsFrame> parse_js_stack_line(std::string_view line)
{
    line = trim(line);
    std::optional<std::string_view> function;
    std::string_view location;
    if (line.starts_with("at ")) {
        auto rest = line.substr(3);
        // Searching from the end lets a function name hold " (" itself: "f (a (b.js:1:2)" splits
        // into "f (a" and "b.js:1:2".
        auto open = rest.rfind(" (");
        if (open == std::string_view::npos) {
            location = rest;
        } else {
            function = rest.substr(0, open);
            location = rest.substr(open + 2);
            while (location.ends_with(')'))
                location.remove_suffix(1);
        }
    } else if (auto at = line.find('@'); at != std::string_view::npos) {
        // An anonymous function leaves nothing before the "@", and the frame then has no function
        // name.
        if (at > 0)
            function = line.substr(0, at);
        location = line.substr(at + 1);
    } else {
        return std::nullopt;
    }

    // file:line:column, where the file may hold ":" itself.
    auto last = location.rfind(':');
    // A colon at position 0 has to be refused here, because last - 1 would wrap around and the
    // next search would cover the whole text again.
    if (last == std::string_view::npos || last == 0)
        return std::nullopt;
    auto middle = location.rfind(':', last - 1);
    if (middle == std::string_view::npos)
        return std::nullopt;
    auto column = line_number(location.substr(last + 1));
    // For "app.js:12:5", last is 9 and middle is 6, so the line is the two characters from 7 and
    // the file the first six.
    auto number = line_number(location.substr(middle + 1, last - middle - 1));
    if (!column || !number)
        return std::nullopt;

    JsFrame frame {.file = std::string(location.substr(0, middle)), .line = *number, .column = *column};
    if (function && !function->empty())
        frame.function = first_chars(*function, MAX_FUNCTION_CHARS);
    return frame;
}

nlohmann::json page_error_event(std::string_view name, std::string_view message, std::optional<std::string_view> stack,
    bool handled)
{
    std::vector<JsFrame> frames;
    if (stack) {
        std::string_view rest = *stack;
        // The limit counts lines looked at, not frames found, so the message line and blank lines
        // use it up too.
        for (std::size_t looked = 0; looked < MAX_STACK_LINES && !rest.empty(); ++looked) {
            auto eol = rest.find('\n');
            auto line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (auto frame = parse_js_stack_line(line))
                frames.push_back(std::move(*frame));
        }
    }
    // The text lists the innermost call first; the event wants the outermost first.
    std::ranges::reverse(frames);

    nlohmann::json exception {
        {"type", name.empty() ? std::string("Error") : first_chars(name, MAX_TYPE_CHARS)},
        {"value", std::string(message)},
        {"mechanism", {{"type", "webview"}, {"handled", handled}}},
    };
    // Without frames the key is left out altogether, not sent as an empty list.
    if (!frames.empty()) {
        auto list = nlohmann::json::array();
        for (auto const& f : frames) {
            nlohmann::json frame {{"filename", f.file}, {"lineno", f.line}, {"colno", f.column}, {"in_app", true}};
            if (f.function)
                frame["function"] = *f.function;
            list.push_back(std::move(frame));
        }
        exception["stacktrace"] = {{"frames", std::move(list)}};
    }
    return {
        {"level", "error"},
        {"platform", "javascript"},
        {"exception", {{"values", nlohmann::json::array({std::move(exception)})}}},
        {"tags", {{"surface", "webview"}}},
    };
}

void report_error(std::string_view name, std::string_view message, std::optional<std::string_view> stack, bool handled)
{
    if (!gw_telemetry::ACTIVE.load() || !gw_telemetry::ENABLED.load())
        return;
    gw_telemetry::capture_event(page_error_event(name, message, stack, handled));
}

}

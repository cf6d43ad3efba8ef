/*
 * Reads reply lines straight from their text, without building a JSON tree. scan_result_reply
 * makes one strict pass with a Scanner, which checks the whole line, returns its id and appends
 * the result, rewritten compactly in the JSON writer's spelling; a line outside the plain form
 * gives nothing. scan_reply_id is the loose counterpart: it steps over members until it meets the
 * id and looks no further, so it also works on the mere start of a line.
 */
#include "gateway/detail/result_scan.hpp"

#include "json/strict.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace gateway::detail {

namespace {

// One pass over the line. Every member returns false as soon as the line is not in the plain
// form; the caller then reads it the ordinary way, so a false here never decides anything.
class Scanner {
public:
    Scanner(std::string_view line, std::string& out)
        : m_in(line)
        , m_out(out)
    {
    }

    // For {"id":7,"jsonrpc":"2.0","result":{"a": 1}} the id becomes 7, the version string is
    // checked but not written, and {"a":1} is appended. The same members with "result" before "id"
    // are refused, since the keys must ascend.
    std::optional<std::uint64_t> reply()
    {
        skip_space();
        if (!take('{'))
            return std::nullopt;
        std::optional<std::uint64_t> id;
        bool has_result = false;
        std::string_view previous;
        bool first = true;
        skip_space();
        if (peek() == '}')
            return std::nullopt;
        while (true) {
            skip_space();
            std::string_view key;
            if (!plain_key(key))
                return std::nullopt;
            // Strictly ascending, so a repeated key fails too and neither id nor result can be
            // read twice.
            if (!first && !(previous < key))
                return std::nullopt;
            previous = key;
            first = false;
            skip_space();
            if (!take(':'))
                return std::nullopt;
            skip_space();
            if (key == "id") {
                id = unsigned_id();
                if (!id)
                    return std::nullopt;
            } else if (key == "result") {
                // The result is most of the line; its text is no longer than what is left of it,
                // but for a rare number written shorter than the writer writes it.
                m_out.reserve(m_out.size() + (m_in.size() - m_at));
                // Writing is on for this member alone; the others go through the same checks
                // silently. The depth is 2 because the reply's own object is the first open
                // container.
                m_emit = true;
                bool const read = value(2);
                m_emit = false;
                if (!read)
                    return std::nullopt;
                has_result = true;
            } else if (key == "error" || key == "method") {
                // An error reply or a notification: the ordinary parse tells them apart.
                return std::nullopt;
            } else if (!value(2)) {
                return std::nullopt;
            }
            skip_space();
            if (take(','))
                continue;
            if (take('}'))
                break;
            return std::nullopt;
        }
        // Nothing but whitespace may follow; a NUL byte is not whitespace.
        skip_space();
        if (m_at != m_in.size() || !id || !has_result)
            return std::nullopt;
        return id;
    }

private:
    // At the end this gives the same '\0' as a real NUL byte, so code that must tell the two apart
    // asks at_end() or compares m_at with the size.
    char peek() const { return m_at < m_in.size() ? m_in[m_at] : '\0'; }
    bool at_end() const { return m_at >= m_in.size(); }

    bool take(char c)
    {
        if (at_end() || m_in[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    void skip_space()
    {
        while (m_at < m_in.size()) {
            char const c = m_in[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    void emit(char c)
    {
        if (m_emit)
            m_out.push_back(c);
    }
    void emit(std::string_view text)
    {
        if (m_emit)
            m_out.append(text);
    }

    // Expects m_at on the value's first byte, white space already skipped. A byte that starts no
    // JSON value falls to number(), which refuses it.
    bool value(std::size_t depth)
    {
        if (at_end())
            return false;
        switch (m_in[m_at]) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(std::string_view word)
    {
        // Near the end substr gives a shorter piece, so a cut "tru" does not match. For "truex"
        // the word matches, and the caller then refuses the "x", where it expects a comma or a
        // closing bracket.
        if (m_in.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        emit(word);
        return true;
    }

    // `depth` counts the containers open once this one is, the reply's own object included.
    bool object(std::size_t depth)
    {
        // Checked before going deeper, which also bounds the recursion through value(). With a
        // result of {"a":[1]}, the object is at depth 2 and the array at 3.
        if (depth > ::json::DEFAULT_MAX_DEPTH)
            return false;
        ++m_at;
        emit('{');
        skip_space();
        if (take('}')) {
            emit('}');
            return true;
        }
        std::string_view previous;
        bool first = true;
        while (true) {
            skip_space();
            std::string_view key;
            if (!plain_key(key))
                return false;
            // Ascending order is the order the parsed object is written in, and it leaves no room
            // for a key given twice.
            if (!first && !(previous < key))
                return false;
            previous = key;
            first = false;
            // The key goes out as it came in: plain_key let no quote, backslash or control
            // character through, so nothing needs escaping.
            emit('"');
            emit(key);
            emit('"');
            skip_space();
            if (!take(':'))
                return false;
            emit(':');
            skip_space();
            if (!value(depth + 1))
                return false;
            skip_space();
            // After a comma the loop demands another key, so {"a":1,} fails.
            if (take(',')) {
                emit(',');
                continue;
            }
            if (take('}')) {
                emit('}');
                return true;
            }
            return false;
        }
    }

    bool array(std::size_t depth)
    {
        if (depth > ::json::DEFAULT_MAX_DEPTH)
            return false;
        ++m_at;
        emit('[');
        skip_space();
        if (take(']')) {
            emit(']');
            return true;
        }
        while (true) {
            skip_space();
            if (!value(depth + 1))
                return false;
            skip_space();
            if (take(',')) {
                emit(',');
                continue;
            }
            if (take(']')) {
                emit(']');
                return true;
            }
            return false;
        }
    }

    // The bytes of one well-formed UTF-8 sequence whose first byte is at m_at and at least 0x80.
    bool utf8_sequence()
    {
        // Reading past the end gives 0, which lies in no continuation range, so a sequence cut off
        // by the end of the line is refused.
        auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(m_at + i < m_in.size() ? m_in[m_at + i] : 0); };
        auto const lead = byte(0);
        auto const in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
        std::size_t length = 0;
        // The second byte's range depends on the lead byte: 0xE0 and 0xF0 have a raised floor
        // against overlong forms, 0xED stops at 0x9F to keep surrogates out, and 0xF4 stops at
        // 0x8F, the limit of U+10FFFF. Leads 0x80 to 0xC1 and above 0xF4 match no branch and leave
        // the length at 0.
        if (in(lead, 0xC2, 0xDF))
            length = in(byte(1), 0x80, 0xBF) ? 2 : 0;
        else if (lead == 0xE0)
            length = in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF))
            length = in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xED)
            length = in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xF0)
            length = in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        else if (in(lead, 0xF1, 0xF3))
            length = in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        else if (lead == 0xF4)
            length = in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        if (length == 0)
            return false;
        emit(m_in.substr(m_at, length));
        m_at += length;
        return true;
    }

    // A key with no escape: its bytes are then the key itself, so keys compare as written.
    bool plain_key(std::string_view& key)
    {
        if (!take('"'))
            return false;
        auto const start = m_at;
        // utf8_sequence() would write a key's non-ASCII bytes as it checks them. Writing is off
        // meanwhile, because the caller writes the whole key itself once its order has been
        // checked.
        bool const emitting = std::exchange(m_emit, false);
        bool ok = true;
        while (ok) {
            if (at_end()) {
                ok = false;
                break;
            }
            auto const c = static_cast<unsigned char>(m_in[m_at]);
            if (c == '"')
                break;
            if (c < 0x20 || c == '\\')
                ok = false;
            else if (c < 0x80)
                ++m_at;
            else
                ok = utf8_sequence();
        }
        m_emit = emitting;
        if (!ok)
            return false;
        // A view into the line without the quotes, so it stays usable as the caller's `previous`
        // while scanning goes on.
        key = m_in.substr(start, m_at - start);
        ++m_at;
        return true;
    }

    std::optional<unsigned> hex4()
    {
        // All four characters must be hex digits. For "12G4" from_chars stops after two, and the
        // comparison of `end` refuses it; a sign or an "0x" prefix fails the same way.
        if (m_in.size() - m_at < 4)
            return std::nullopt;
        unsigned value = 0;
        auto const [end, error] = std::from_chars(m_in.data() + m_at, m_in.data() + m_at + 4, value, 16);
        if (error != std::errc {} || end != m_in.data() + m_at + 4)
            return std::nullopt;
        m_at += 4;
        return value;
    }

    // A character given by code point, in the spelling the JSON writer uses for it.
    void emit_code_point(unsigned cp)
    {
        switch (cp) {
        case '"':
            return emit("\\\"");
        case '\\':
            return emit("\\\\");
        case '\b':
            return emit("\\b");
        case '\f':
            return emit("\\f");
        case '\n':
            return emit("\\n");
        case '\r':
            return emit("\\r");
        case '\t':
            return emit("\\t");
        default:
            break;
        }
        std::array<char, 6> bytes {};
        std::size_t n = 0;
        if (cp < 0x20) {
            static constexpr char DIGITS[] = "0123456789abcdef";
            bytes = { '\\', 'u', '0', '0', DIGITS[cp >> 4], DIGITS[cp & 0xF] };
            n = 6;
        } else if (cp < 0x80) {
            bytes[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        emit(std::string_view(bytes.data(), n));
    }

    bool escape()
    {
        if (at_end())
            return false;
        char const c = m_in[m_at++];
        switch (c) {
        case '"':
            emit("\\\"");
            return true;
        case '\\':
            emit("\\\\");
            return true;
        // The writer leaves a slash unescaped, so the backslash is dropped.
        case '/':
            emit('/');
            return true;
        case 'b':
            emit("\\b");
            return true;
        case 'f':
            emit("\\f");
            return true;
        case 'n':
            emit("\\n");
            return true;
        case 'r':
            emit("\\r");
            return true;
        case 't':
            emit("\\t");
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        auto const high = hex4();
        // A NUL character and a lone half of a surrogate pair are left to the parser's rules.
        if (!high || *high == 0 || (*high >= 0xDC00 && *high <= 0xDFFF))
            return false;
        if (*high < 0xD800 || *high > 0xDBFF) {
            emit_code_point(*high);
            return true;
        }
        if (!take('\\') || !take('u'))
            return false;
        auto const low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF)
            return false;
        // The two halves carry ten bits each: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        emit_code_point(0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
        return true;
    }

    bool string()
    {
        // value() has already seen the opening quote. Each round then copies a run of plain ASCII,
        // possibly empty, and deals with the one byte that stopped it.
        ++m_at;
        emit('"');
        while (true) {
            if (at_end())
                return false;
            // A run of bytes that need nothing goes out at once.
            auto const start = m_at;
            while (m_at < m_in.size()) {
                auto const c = static_cast<unsigned char>(m_in[m_at]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++m_at;
            }
            emit(m_in.substr(start, m_at - start));
            if (at_end())
                return false;
            auto const c = static_cast<unsigned char>(m_in[m_at]);
            if (c == '"') {
                ++m_at;
                emit('"');
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++m_at;
                if (!escape())
                    return false;
                continue;
            }
            if (!utf8_sequence())
                return false;
        }
    }

    std::size_t digits()
    {
        auto const start = m_at;
        while (m_at < m_in.size() && m_in[m_at] >= '0' && m_in[m_at] <= '9')
            ++m_at;
        return m_at - start;
    }

    // A number in JSON's grammar, kept as the parser would keep it: an integer that fits 64 bits as
    // one, anything else as a double, which is then written the way the JSON writer writes it.
    bool number()
    {
        auto const start = m_at;
        bool const negative = take('-');
        // After a 0 no further digit is read, so in "012" the "1" is left over and the caller
        // refuses it.
        if (take('0')) {
            // A leading zero stands alone.
        } else if (digits() == 0) {
            return false;
        }
        bool integral = true;
        if (take('.')) {
            integral = false;
            if (digits() == 0)
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++m_at;
            // One sign at most: in "1e+-2" the minus stays unread and digits() finds nothing.
            if (!take('+'))
                (void)take('-');
            if (digits() == 0)
                return false;
        }
        auto const token = m_in.substr(start, m_at - start);
        auto const* first = token.data();
        auto const* last = token.data() + token.size();
        // 18446744073709551615 still fits and is copied as written. One more overflows, from_chars
        // reports an error, and the number goes on to the double below.
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                auto const [end, error] = std::from_chars(first, last, value);
                if (error == std::errc {} && end == last) {
                    // "-0" is kept as the integer 0.
                    emit(value == 0 ? std::string_view("0") : token);
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                auto const [end, error] = std::from_chars(first, last, value);
                if (error == std::errc {} && end == last) {
                    emit(token);
                    return true;
                }
            }
        }
        double value = 0;
        auto const [end, error] = std::from_chars(first, last, value);
        // Overflow and underflow are left to the parser, which has its own ways with them.
        if (error != std::errc {} || end != last || !std::isfinite(value))
            return false;
        // The text can differ from the input: 1e2 is written as 100.0. to_chars adds no
        // terminator, so the length comes from the pointer it returns. It sits in the library's
        // internal namespace, which makes a library upgrade a point to check.
        if (m_emit) {
            std::array<char, 64> buffer {};
            auto* written = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
            m_out.append(buffer.data(), static_cast<std::size_t>(written - buffer.data()));
        }
        return true;
    }

    std::optional<std::uint64_t> unsigned_id()
    {
        // A string, null or negative id has no digit here and is refused, as is a value over 64
        // bits. For "07" this returns 0, and reply() then fails on the leftover "7".
        auto const start = m_at;
        if (take('0')) {
        } else if (digits() == 0) {
            return std::nullopt;
        }
        // 7.0 and 7e0 are floating-point numbers to the parser, so they do not pass as ids.
        if (peek() == '.' || peek() == 'e' || peek() == 'E')
            return std::nullopt;
        std::uint64_t id = 0;
        auto const [end, error] = std::from_chars(m_in.data() + start, m_in.data() + m_at, id);
        if (error != std::errc {} || end != m_in.data() + m_at)
            return std::nullopt;
        return id;
    }

    std::string_view m_in;
    // Stays at or below m_in.size(), which the subtractions and substr calls rely on.
    std::size_t m_at = 0;
    std::string& m_out;
    bool m_emit = false;
};

}

// `result` is appended to, not cleared, and may already hold part of the text when nothing is
// returned; what was added counts only together with an id.
std::optional<std::uint64_t> scan_result_reply(std::string_view line, std::string& result)
{
    return Scanner(line, result).reply();
}

namespace {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves `at` past the string that starts there; false when it does not end.
bool skip_string(std::string_view text, std::size_t& at)
{
    // Starts on the opening quote. The byte after a backslash is stepped over, so an escaped quote
    // does not end the string. After a trailing backslash `at` can lie beyond the end, so callers
    // must not use it once this returns false.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"') {
            ++at;
            return true;
        }
    }
    return false;
}

// Moves `at` past the value that starts there, counting brackets rather than recursing.
bool skip_value(std::string_view text, std::size_t& at)
{
    // Finds where the value ends without checking that it is valid or that bracket kinds match. In
    // {"a":[1,2]}, the count goes 1, 2, 1, 0; the comma between 1 and 2 is passed over because two
    // brackets are open, and the one after the last brace ends the value. Strings are skipped
    // whole, so brackets inside them do not count.
    std::size_t open = 0;
    while (at < text.size()) {
        char const c = text[at];
        if (c == '"') {
            if (!skip_string(text, at))
                return false;
        } else if (c == '{' || c == '[') {
            ++open;
            ++at;
        } else if (c == '}' || c == ']') {
            // With nothing open, this bracket belongs to the object around the value and is left
            // for the caller.
            if (open == 0)
                return true;
            --open;
            ++at;
        } else if (c == ',' && open == 0) {
            return true;
        } else {
            ++at;
        }
        if (open == 0 && at < text.size() && (text[at] == ',' || text[at] == '}' || is_space(text[at])))
            return true;
    }
    return open == 0;
}

}

std::optional<std::uint64_t> scan_reply_id(std::string_view line)
{
    // From {"id":42,"result":{"x this returns 42, though the line breaks off later. Members may
    // come in any order, but each one before the id must be there in full. Nested objects are
    // skipped as a whole, so an id inside one is not mistaken for the reply's own.
    std::size_t at = 0;
    auto const space = [&] {
        while (at < line.size() && is_space(line[at]))
            ++at;
    };
    space();
    if (at >= line.size() || line[at] != '{')
        return std::nullopt;
    ++at;
    while (true) {
        space();
        if (at >= line.size() || line[at] != '"')
            return std::nullopt;
        auto const key_start = at;
        if (!skip_string(line, at))
            return std::nullopt;
        // The key keeps its quotes and is compared as written, so an id spelled with escapes is
        // not recognised.
        auto const key = line.substr(key_start, at - key_start);
        space();
        if (at >= line.size() || line[at] != ':')
            return std::nullopt;
        ++at;
        space();
        if (key == "\"id\"") {
            auto const digits_start = at;
            while (at < line.size() && line[at] >= '0' && line[at] <= '9')
                ++at;
            std::uint64_t id = 0;
            auto const [end, error] = std::from_chars(line.data() + digits_start, line.data() + at, id);
            // No digits, a value over 64 bits and a leading zero as in "042" are refused; a lone
            // "0" passes.
            if (error != std::errc() || end != line.data() + at || (at - digits_start > 1 && line[digits_start] == '0'))
                return std::nullopt;
            space();
            // The delimiter proves that the number is whole: if the text stops after "4", the id
            // might have been 42, so nothing is returned.
            if (at < line.size() && (line[at] == ',' || line[at] == '}'))
                return id;
            return std::nullopt;
        }
        if (!skip_value(line, at))
            return std::nullopt;
        space();
        // A closing brace here means the object ended without an id.
        if (at >= line.size() || line[at] != ',')
            return std::nullopt;
        ++at;
    }
}

}

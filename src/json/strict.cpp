#include "json/strict.hpp"

#include "platform/unix/unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace json {

namespace {

using nlohmann::json;

// Builds the document from the parser's events, refusing repeated keys and deep nesting. The
// parser itself keeps no recursion, so a deep text stops at the bound without using the stack.
class StrictBuilder {
public:
    StrictBuilder(std::size_t max_depth, RepeatedKeys repeated)
        : m_max_depth(max_depth)
        , m_repeated(repeated)
    {
    }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, json::string_t const&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool key(json::string_t& key)
    {
        auto& object = m_open.back()->get_ref<json::object_t&>();
        // The value there is whole by now (every container below it has closed), so dropping it
        // leaves no open pointer behind.
        if (m_repeated == RepeatedKeys::later_at_the_top && m_open.size() == 1)
            object.erase(key);
        if (object.contains(key)) {
            m_error = "duplicate key " + json(key).dump(-1, ' ', false, json::error_handler_t::replace);
            return false;
        }
        m_key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
        std::string_view text = error.what();
        if (text.starts_with('[')) {
            if (auto end = text.find("] "); end != std::string_view::npos)
                text.remove_prefix(end + 2);
        }
        m_error = std::string(text);
        return false;
    }

    json take() { return std::move(m_root); }
    std::string const& error() const { return m_error; }

private:
    // Places a value where the parser is: the root, the next array element or the value of the
    // key just read. Containers are opened only at the innermost level, so pointers to the open
    // ones stay valid while their parents do not change.
    json* place(json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& object = parent.get_ref<json::object_t&>();
        return &object.emplace(std::move(m_key), std::move(value)).first->second;
    }

    bool put(json value)
    {
        place(std::move(value));
        return true;
    }

    bool open(json container)
    {
        if (m_open.size() >= m_max_depth) {
            m_error = "nesting deeper than " + std::to_string(m_max_depth) + " levels";
            return false;
        }
        m_open.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        m_open.pop_back();
        return true;
    }

    std::size_t m_max_depth;
    RepeatedKeys m_repeated;
    json m_root;
    std::vector<json*> m_open;
    std::string m_key;
    std::string m_error;
};

}

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, std::size_t max_depth,
    RepeatedKeys repeated)
{
    StrictBuilder builder(max_depth, repeated);
    bool const parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
        nlohmann::json::input_format_t::json, true, false);
    if (!parsed)
        return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    // The parser takes a NUL byte for the end of its input, so it stops there and accepts what came
    // before. Inside a value a NUL already fails the parse; one after the value is text that is
    // not whitespace, and refuses the whole text like any other.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        auto const before = text.substr(0, nul);
        auto const line = std::ranges::count(before, '\n') + 1;
        auto const line_start = before.rfind('\n');
        auto const column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        return std::unexpected("parse error at line " + std::to_string(line) + ", column " + std::to_string(column)
            + ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    return builder.take();
}

std::expected<std::optional<nlohmann::json>, std::string> read_file_strict(std::filesystem::path const& path,
    std::size_t max_bytes, std::size_t max_depth)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<nlohmann::json>();
        return std::unexpected(platform::unix::IoError::last_os_error().to_string());
    }
    // One byte past the bound tells a file that is too large, whatever its size claims.
    std::string bytes;
    std::vector<char> chunk(64 * 1024);
    while (bytes.size() <= max_bytes) {
        std::size_t const want = std::min(chunk.size(), max_bytes + 1 - bytes.size());
        ssize_t const got = ::read(fd, chunk.data(), want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            auto const error = platform::unix::IoError::last_os_error();
            ::close(fd);
            return std::unexpected(error.to_string());
        }
        if (got == 0)
            break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (bytes.size() > max_bytes)
        return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
    auto parsed = parse_strict(bytes, max_depth);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    return std::optional<nlohmann::json>(std::move(*parsed));
}

std::string pretty(nlohmann::json const& value)
{
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}

#include "history/store.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace history {

namespace {

using nlohmann::json;

// Up front the reply gets room for a typical copy (event text packs about six to one); a copy
// that inflates more grows it as it goes, up to MAX_COPY_BYTES.
constexpr std::size_t RESERVE_FACTOR = 6;
constexpr std::size_t MAX_RESERVE = 64 * 1024 * 1024;

IoError damaged(std::string message) { return IoError::custom(IoError::Kind::invalid_input, std::move(message)); }

bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Event text is nearly all ASCII: skip it eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= text.size())
            break;
        auto const c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t min;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Appends the stored lines to `out`, each but the first after a comma.
class Lines {
public:
    explicit Lines(std::string& out)
        : m_out(out)
    {
    }

    // Takes decoded text; lines may be split across calls.
    std::expected<void, IoError> feed(std::string_view text)
    {
        while (!text.empty()) {
            auto const end = text.find('\n');
            if (end == std::string_view::npos) {
                m_partial.append(text);
                if (m_partial.size() > MAX_COPY_BYTES)
                    return std::unexpected(too_large());
                return {};
            }
            auto const line = text.substr(0, end);
            text.remove_prefix(end + 1);
            // A line whole within this piece is copied once, straight into the reply.
            if (m_partial.empty()) {
                if (auto put = put_line(line); !put)
                    return put;
                continue;
            }
            m_partial.append(line);
            if (auto put = flush(); !put)
                return put;
        }
        return {};
    }

    // The text after the last line feed is a line too.
    std::expected<void, IoError> finish() { return flush(); }

private:
    static IoError too_large()
    {
        return damaged("the local copy is larger than " + std::to_string(MAX_COPY_BYTES / (1024 * 1024)) + " MiB");
    }

    std::expected<void, IoError> flush()
    {
        auto put = put_line(m_partial);
        m_partial.clear();
        return put;
    }

    std::expected<void, IoError> put_line(std::string_view line)
    {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty()) {
            if (!valid_utf8(line))
                return std::unexpected(damaged("the local copy holds text that is not UTF-8"));
            if (m_out.size() + line.size() + 1 > MAX_COPY_BYTES)
                return std::unexpected(too_large());
            if (m_count++ > 0)
                m_out.push_back(',');
            m_out.append(line);
        }
        return {};
    }

    std::string& m_out;
    std::string m_partial;
    std::size_t m_count = 0;
};

// Reads the first `length` bytes of the events file and inflates them as a run of gzip members.
std::expected<void, IoError> inflate_members(int fd, std::uint64_t length, Lines& lines)
{
    z_stream stream {};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return std::unexpected(damaged("the decompressor could not start"));
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end { stream };

    std::string in(64 * 1024, '\0');
    std::string out(256 * 1024, '\0');
    bool inside = false; // within a member that has not ended
    // One inflate call into `out`, its text handed to the lines; the zlib code, or the error.
    auto const step = [&]() -> std::expected<int, IoError> {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        int const rc = inflate(&stream, Z_NO_FLUSH);
        auto const produced = out.size() - stream.avail_out;
        if (auto fed = lines.feed(std::string_view(out.data(), produced)); !fed)
            return std::unexpected(fed.error());
        if (rc == Z_STREAM_END)
            inside = false;
        else if (rc == Z_BUF_ERROR && produced == 0 && stream.avail_in == 0)
            return std::unexpected(damaged("the local copy ends inside a page"));
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            return std::unexpected(damaged(std::string("the local copy is damaged: ") + (stream.msg ? stream.msg : zError(rc))));
        return rc;
    };

    std::uint64_t left = length;
    while (left > 0) {
        ssize_t const n = ::read(fd, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), left)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0)
            break; // the file is shorter than its record says
        left -= static_cast<std::uint64_t>(n);
        stream.next_in = reinterpret_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(n);
        while (stream.avail_in > 0) {
            if (!inside) {
                inflateReset(&stream);
                inside = true;
            }
            if (auto stepped = step(); !stepped)
                return std::unexpected(stepped.error());
        }
    }
    // Output still held inside the decoder after the input ran out.
    while (inside)
        if (auto stepped = step(); !stepped)
            return std::unexpected(stepped.error());
    return {};
}

}

std::expected<std::string, IoError> read_copy(std::string_view host_id, std::string_view session_id)
{
    auto dir = existing_session_dir(host_id, session_id);
    if (!dir)
        return std::string("null");
    auto state = load_state(*dir);
    if (!state)
        return std::string("null");
    int const fd = ::open((*dir / "events.jsonl.gz").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(IoError::last_os_error());
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer { fd };

    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(state->gz_len * RESERVE_FACTOR, MAX_RESERVE)) + 256);
    out += "{\"meta\":";
    out += state->meta.dump(-1, ' ', false, json::error_handler_t::replace);
    out += ",\"events\":[";
    Lines lines(out);
    if (auto read = inflate_members(fd, state->gz_len, lines); !read)
        return std::unexpected(read.error());
    if (auto last = lines.finish(); !last)
        return std::unexpected(last.error());
    out += "],\"last_seq\":" + std::to_string(state->last_seq);
    out += ",\"synced_at_ms\":" + std::to_string(state->synced_at_ms);
    out += ",\"unlisted_ms\":" + (state->unlisted_ms ? std::to_string(*state->unlisted_ms) : std::string("null"));
    out += "}";
    return out;
}

}

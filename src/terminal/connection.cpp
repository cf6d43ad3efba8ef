/*
 * Opens a connection to a gateway, takes it from lines of JSON to a raw byte stream, then reads
 * and writes frames on it. upgrade_request dials, authenticates on peer-to-peer routes, sends its
 * request, waits for the matching reply and hands both halves to the caller; terminal_request
 * wraps it and flattens the error. The auth exchange must finish before request 2 goes out. One
 * BufferedReader has to serve from the first line to the last frame, since it may already hold
 * bytes that followed a reply.
 */
#include "terminal/connection.hpp"

#include "gateway/dial_raw.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace terminal {

namespace {

using nlohmann::json;

// Walks the text one sequence at a time: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
// Empty text is valid.
bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    auto const n = text.size();
    while (i < n) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a byte of 0xF8 and above cannot start a
            // sequence.
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this test also keeps text[i + k]
        // in range.
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto const cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff
            || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Narrows the view without copying, so the result lives only as long as the text behind it.
std::string_view trim(std::string_view text)
{
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lost(std::error_code const& error)
{
    return fmt::format("connection lost: {}", error.message());
}

}

BufferedReader::BufferedReader(std::unique_ptr<gateway::ByteReader> inner)
    : m_inner(std::move(inner))
{
}

asio::awaitable<gateway::IoResult> BufferedReader::read_some(std::span<char> into)
{
    // What has arrived is taken without a suspension; only an empty socket waits.
    auto now = m_inner->read_now(into);
    // would_block, or no bytes and no error, falls through to the waiting read; data or another
    // error is returned at once.
    if (now.error != asio::error::would_block && (now.bytes > 0 || now.error))
        co_return now;
    auto read = co_await gateway::read_some(*m_inner, into);
    // Zero bytes without an error become eof, so the loops in read_line and read_exact either
    // advance or stop.
    if (!read.error && read.bytes == 0)
        read.error = asio::error::eof;
    co_return read;
}

// Gathers a line across as many buffer fills as it takes. Bytes after the newline stay in m_buffer
// between m_begin and m_end, where the next read of any sort picks them up first.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> BufferedReader::read_line()
{
    std::string line;
    while (true) {
        std::string_view held(m_buffer.data() + m_begin, m_end - m_begin);
        if (auto const newline = held.find('\n'); newline != std::string_view::npos) {
            line.append(held.substr(0, newline));
            m_begin += newline + 1;
            break;
        }
        line.append(held);
        m_begin = m_end = 0;
        // Tested once per chunk without a newline, so the text gathered here stays within the
        // limit plus one buffer.
        if (line.size() > MAX_LINE_BYTES)
            co_return std::unexpected(fmt::format("connection lost: a reply line is longer than {} bytes", MAX_LINE_BYTES));
        auto read = co_await read_some(m_buffer);
        // Text already gathered counts as a last line without its newline; only a call that has
        // gathered nothing reports the end.
        if (read.error == asio::error::eof) {
            if (line.empty())
                co_return std::optional<std::string> {};
            break;
        }
        if (read.error)
            co_return std::unexpected(lost(read.error));
        m_end = read.bytes;
    }
    // Checked on the joined line, because a multi-byte character may be split between two buffer
    // fills.
    if (!valid_utf8(line))
        co_return std::unexpected(std::string("connection lost: stream did not contain valid UTF-8"));
    co_return std::optional<std::string>(std::move(line));
}

// Drains the buffer first, then reads until `into` is full. With 3000 bytes held and 20000 wanted,
// it copies 3000, reads directly while at least 8192 are missing, and fetches the tail through the
// buffer. After an error, bytes already stored stay in `into` and their number is not reported.
asio::awaitable<std::error_code> BufferedReader::read_exact(std::span<char> into)
{
    while (!into.empty()) {
        if (m_begin < m_end) {
            auto const n = std::min(into.size(), m_end - m_begin);
            std::memcpy(into.data(), m_buffer.data() + m_begin, n);
            m_begin += n;
            into = into.subspan(n);
            if (m_begin == m_end)
                m_begin = m_end = 0;
            continue;
        }
        // A large payload is read straight into its place; small reads go through the buffer.
        if (into.size() >= BUFFER_BYTES) {
            // Reached only with an empty buffer; reading past held bytes would put the stream out
            // of order.
            auto read = co_await read_some(into);
            if (read.error)
                co_return read.error;
            into = into.subspan(read.bytes);
            continue;
        }
        // May fetch more than is missing; the surplus stays buffered for the next read.
        auto read = co_await read_some(m_buffer);
        if (read.error)
            co_return read.error;
        m_begin = 0;
        m_end = read.bytes;
    }
    co_return std::error_code {};
}

asio::awaitable<gateway::IoResult> BufferedReader::read_available(std::span<char> into)
{
    if (m_begin < m_end) {
        // A small `into` takes part of what is held, and the rest waits for the next call.
        auto const n = std::min(into.size(), m_end - m_begin);
        std::memcpy(into.data(), m_buffer.data() + m_begin, n);
        m_begin += n;
        if (m_begin == m_end)
            m_begin = m_end = 0;
        co_return gateway::IoResult { {}, n };
    }
    co_return co_await read_some(into);
}

// `bytes` is a view used across suspensions, so its owner must live until this finishes. After an
// error some of the bytes may already be out, and the caller is not told how many.
asio::awaitable<std::error_code> write_all(gateway::ByteWriter& writer, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto wrote = writer.write_now(bytes);
        if (wrote.error == asio::error::would_block)
            wrote = co_await gateway::write_some(writer, bytes);
        if (wrote.error)
            co_return wrote.error;
        // Without this, a writer that accepts nothing would keep the loop running forever.
        if (wrote.bytes == 0)
            co_return make_error_code(asio::error::broken_pipe);
        bytes.remove_prefix(wrote.bytes);
    }
    co_return std::error_code {};
}

asio::awaitable<std::error_code> write_frame(gateway::ByteWriter& writer, std::uint8_t kind, std::string_view payload)
{
    // The encoded frame is a temporary that lives until the awaited write ends, which keeps the
    // view into it valid.
    co_return co_await write_all(writer, encode_frame(kind, payload));
}

asio::awaitable<std::expected<void, std::string>> write_line(gateway::ByteWriter& writer, std::string_view text)
{
    std::string line(text);
    line += '\n';
    if (auto error = co_await write_all(writer, line))
        co_return std::unexpected(lost(error));
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<json, std::string>> read_reply(BufferedReader& reader, std::uint64_t id)
{
    while (true) {
        auto line = co_await reader.read_line();
        if (!line)
            co_return std::unexpected(std::move(line).error());
        if (!*line)
            co_return std::unexpected(std::string("the gateway closed the connection"));
        // With exceptions off, bad JSON comes back as a discarded value. trim also removes form
        // feeds and vertical tabs, which the parser does not accept as blanks.
        auto parsed = json::parse(trim(**line), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            continue;
        auto found = parsed.find("id");
        // The parser stores non-negative integers as unsigned, so an id of -2, 2.0 or "2" does not
        // match 2.
        if (found == parsed.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id)
            continue;
        co_return parsed;
    }
}

// The member's presence alone makes the reply an error: even a null "error" gives code 0 and
// "request failed".
std::optional<std::pair<std::int64_t, std::string>> error_of(json const& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    auto error = reply.find("error");
    if (error == reply.end())
        return std::nullopt;
    if (!error->is_object())
        return std::pair<std::int64_t, std::string> { 0, "request failed" };
    std::int64_t code = 0;
    if (auto c = error->find("code"); c != error->end()) {
        // is_number_integer is true for unsigned values too, hence the split: -32601 is taken
        // here, 5 in the next branch, and a value above the int64 maximum leaves code at 0.
        if (c->is_number_integer() && !c->is_number_unsigned())
            code = c->get<std::int64_t>();
        else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            code = static_cast<std::int64_t>(c->get<std::uint64_t>());
    }
    std::string message = "request failed";
    if (auto m = error->find("message"); m != error->end() && m->is_string())
        message = m->get<std::string>();
    return std::pair { code, std::move(message) };
}

// A failed step returns early and drops the halves held so far. The error's code is set only from
// the reply to request 2; dial, auth and stream failures leave it empty.
asio::awaitable<std::expected<Upgraded, UpgradeError>> upgrade_request(gateway::ConnectTarget const& target,
    std::string method, json params)
{
    // 1. Dial.
    auto dialed = co_await gateway::dial(target);
    if (!dialed)
        co_return std::unexpected(UpgradeError { std::nullopt, std::move(dialed).error() });
    // 2. Everything after this is read through the buffer.
    auto reader = std::make_unique<BufferedReader>(std::move(dialed->reader));
    auto writer = std::move(dialed->writer);

    // 3. Peer-to-peer routes authenticate first, as the actor's connection does.
    if (auto const* p2p = dialed->target.get<gateway::P2pTarget>()) {
        auto const account_mode = !p2p->token.has_value();
        if (auto sent = co_await write_line(*writer, gateway::auth_request(1, p2p->token).dump()); !sent)
            co_return std::unexpected(UpgradeError { std::nullopt, std::move(sent).error() });
        auto reply = co_await read_reply(*reader, 1);
        if (!reply)
            co_return std::unexpected(UpgradeError { std::nullopt, std::move(reply).error() });
        // The refusal's own code is not passed on, so terminal_request cannot take it for an
        // unknown method.
        if (auto error = reply->find("error"); error != reply->end())
            co_return std::unexpected(UpgradeError { std::nullopt, gateway::auth_refusal_text(*error, account_mode) });
    }

    // 4. The one request, keys in the order id, method, params.
    std::string line = R"({"id":2,"method":)";
    line += json(method).dump();
    line += R"(,"params":)";
    // Invalid UTF-8 in a parameter is replaced by U+FFFD; the default handler would throw.
    line += params.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '}';
    if (auto sent = co_await write_line(*writer, line); !sent)
        co_return std::unexpected(UpgradeError { std::nullopt, std::move(sent).error() });

    // 5. Its reply.
    auto reply = co_await read_reply(*reader, 2);
    if (!reply)
        co_return std::unexpected(UpgradeError { std::nullopt, std::move(reply).error() });
    if (auto error = error_of(*reply))
        co_return std::unexpected(UpgradeError { error->first, std::move(error->second) });

    Upgraded upgraded;
    if (auto result = reply->find("result"); result != reply->end())
        upgraded.result = std::move(*result);
    // The same reader moves to the caller, with whatever arrived behind the reply still in its
    // buffer.
    upgraded.reader = std::move(reader);
    upgraded.writer = std::move(writer);
    upgraded.peer_connection = std::move(dialed->keep_alive);
    co_return upgraded;
}

asio::awaitable<std::expected<Upgraded, std::string>> terminal_request(gateway::ConnectTarget const& target,
    std::string method, json params)
{
    auto upgraded = co_await upgrade_request(target, std::move(method), std::move(params));
    if (!upgraded) {
        // An empty code compares unequal to -32601, so failures without one keep their own
        // message.
        if (upgraded.error().code == -32601)
            co_return std::unexpected(std::string(UPDATE_FOR_TERMINALS));
        co_return std::unexpected(std::move(upgraded.error().message));
    }
    co_return std::move(*upgraded);
}

// Reads the fixed header, then exactly the announced payload. A call that fails or is abandoned
// midway has already consumed bytes, so the next call would not start at a frame boundary.
// `payload` holds a whole frame only on success.
asio::awaitable<std::expected<FrameHeader, FrameError>> read_frame(BufferedReader& reader, std::string& payload)
{
    auto const describe = [](std::error_code const& error) {
        return error == asio::error::eof ? std::string("early eof") : error.message();
    };
    std::array<char, FRAME_HEADER_BYTES> head {};
    if (auto error = co_await reader.read_exact(head))
        co_return std::unexpected(FrameError { FrameError::Kind::read, describe(error) });
    auto const header = decode_header(head);
    // Tested before the resize, so a garbage length is not allocated: length bytes 65 6c 6c 6f
    // would announce 1701604463 bytes. Exactly 1048576 still passes.
    if (header.length > MAX_FRAME_PAYLOAD)
        co_return std::unexpected(FrameError { FrameError::Kind::corrupt, "the terminal stream is corrupt" });
    payload.resize(header.length);
    if (auto error = co_await reader.read_exact(payload))
        co_return std::unexpected(FrameError { FrameError::Kind::read, describe(error) });
    co_return header;
}

}

// One connection of the SSH proxy socket, from the header line to the end of the splice.
#include "editor/proxy.hpp"

#include "gateway/detail/line_reader.hpp"
#include "logging/log.hpp"
#include "rt/timeout.hpp"
#include "terminal/connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace editor::proxy {

namespace {

using nlohmann::json;

constexpr std::size_t SPLICE_CHUNK_BYTES = 64 * 1024;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("editor");
    return log;
}

bool is_version_one(json const& header)
{
    if (!header.is_object())
        return false;
    auto const v = header.find("v");
    if (v == header.end())
        return false;
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() == 1;
    if (v->is_number_integer())
        return v->get<std::int64_t>() == 1;
    return false; // 1.0, "1", true: another version
}

// The outcome of one direction as the close event shows it.
std::string outcome(std::optional<std::size_t> const& copied)
{
    return copied ? fmt::format("Some({})", *copied) : std::string("None");
}

// One direction of the splice: what the reading side still held first (the header read's rest on
// the client's side, what came behind the reply line on the machine's), then the rest of the
// stream; at its end the other side's write direction is shut down. The bytes copied when the
// stream ended, nothing when a read or a write failed.
template <class Reader, asio::awaitable<gateway::IoResult> (Reader::*Read)(std::span<char>)>
asio::awaitable<std::optional<std::size_t>> copy(Reader& from, gateway::ByteWriter& to)
{
    std::vector<char> buffer(SPLICE_CHUNK_BYTES);
    std::size_t copied = 0;
    std::optional<std::size_t> result;
    while (true) {
        auto read = co_await (from.*Read)(buffer);
        if (read.error) {
            if (read.error == asio::error::eof)
                result = copied;
            break;
        }
        if (auto error = co_await terminal::write_all(to, std::string_view(buffer.data(), read.bytes)))
            break;
        copied += read.bytes;
    }
    to.shutdown_send();
    co_return result;
}

// {"error":text}: the connection ends after it.
asio::awaitable<void> refuse(gateway::ByteWriter& writer, std::string text)
{
    json const answer { { "error", std::move(text) } };
    co_await reply(writer, answer);
}

asio::awaitable<std::expected<ClientReader::Line, std::string>> read_line_of(ClientReader& reader)
{
    co_return co_await reader.read_bounded_line();
}

}

ClientReader::ClientReader(std::unique_ptr<gateway::ByteReader> inner)
    : m_inner(std::move(inner))
{
}

asio::awaitable<std::expected<ClientReader::Line, std::string>> ClientReader::read_bounded_line()
{
    Line line;
    while (true) {
        std::string_view held(m_buffer.data() + m_begin, m_end - m_begin);
        auto const look = held.substr(0, MAX_HEADER_BYTES - line.bytes.size());
        if (auto const newline = look.find('\n'); newline != std::string_view::npos) {
            line.bytes.append(look.substr(0, newline + 1));
            m_begin += newline + 1;
            line.complete = true;
            co_return line;
        }
        line.bytes.append(look);
        m_begin += look.size();
        // A client that never sends a newline is not buffered without bound.
        if (line.bytes.size() >= MAX_HEADER_BYTES)
            co_return line;
        if (m_begin == m_end)
            m_begin = m_end = 0;
        auto read = co_await read_some(std::span<char>(m_buffer.data() + m_end, m_buffer.size() - m_end));
        if (read.error == asio::error::eof)
            co_return line;
        if (read.error)
            co_return std::unexpected(read.error.message());
        // read_some filled the free part of the buffer (nothing was held).
        m_end += read.bytes;
    }
}

asio::awaitable<gateway::IoResult> ClientReader::read_some(std::span<char> into)
{
    if (m_begin < m_end) {
        auto const n = std::min(into.size(), m_end - m_begin);
        std::memcpy(into.data(), m_buffer.data() + m_begin, n);
        m_begin += n;
        if (m_begin == m_end)
            m_begin = m_end = 0;
        co_return gateway::IoResult { {}, n };
    }
    // What has arrived is taken without a suspension; only an empty socket waits.
    auto now = m_inner->read_now(into);
    if (now.error != asio::error::would_block && (now.bytes > 0 || now.error))
        co_return now;
    auto read = co_await gateway::read_some(*m_inner, into);
    if (!read.error && read.bytes == 0)
        read.error = asio::error::eof;
    co_return read;
}

asio::awaitable<std::expected<std::string, std::string>> read_header(ClientReader& reader, std::chrono::milliseconds limit)
{
    static constexpr char const BAD[] = "bad header from gw ssh-proxy";
    auto reading = read_line_of(reader);
    auto read = co_await rt::with_timeout(std::move(reading), limit);
    // 1. Nothing within the limit.
    if (!read)
        co_return std::unexpected(std::string("no header from gw ssh-proxy"));
    // 2. A failed read, or a line that is not UTF-8.
    if (!*read)
        co_return std::unexpected(fmt::format("reading the header: {}", read->error()));
    auto const& line = **read;
    if (line.complete && !gateway::detail::valid_utf8(line.bytes))
        co_return std::unexpected(std::string("reading the header: stream did not contain valid UTF-8"));
    // 3. Empty, cut off by the end of the stream, or over the bound.
    if (line.bytes.empty() || !line.complete)
        co_return std::unexpected(std::string(BAD));
    // 4. JSON, white space around it ignored (a "\r\n" ending too).
    auto const header = json::parse(gateway::detail::trim(line.bytes), nullptr, false);
    if (header.is_discarded())
        co_return std::unexpected(std::string(BAD));
    // 5. Exactly the integer 1.
    if (!is_version_one(header))
        co_return std::unexpected(std::string("this gw ssh-proxy speaks another version; update Kestrane"));
    // 6. A string host id, taken as it is.
    auto const host_id = header.find("host_id");
    if (host_id == header.end() || !host_id->is_string())
        co_return std::unexpected(std::string(BAD));
    co_return host_id->get<std::string>();
}

asio::awaitable<void> reply(gateway::ByteWriter& writer, json const& value)
{
    auto line = value.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    // Best effort: what follows does not depend on whether the client read it.
    [[maybe_unused]] auto error = co_await terminal::write_all(writer, line);
}

asio::awaitable<void> handle(std::unique_ptr<gateway::ByteReader> reader, std::unique_ptr<gateway::ByteWriter> writer,
    SharedResolver resolver, Limits limits)
{
    using namespace asio::experimental::awaitable_operators;

    // 1, 2. The header, through the buffer that stays with the connection.
    ClientReader client(std::move(reader));
    auto header = co_await read_header(client, limits.header);
    if (!header) {
        auto failing = refuse(*writer, std::move(header).error());
        co_await std::move(failing);
        co_return;
    }
    auto const host_id = std::move(*header);

    // 3. The machine's name and route, looked up now.
    auto resolved = co_await (*resolver)(host_id);
    auto const& name = resolved.display_name;
    if (!resolved.target) {
        auto failing = refuse(*writer, fmt::format("{} isn't connected in Kestrane", name));
        co_await std::move(failing);
        co_return;
    }

    // 4. A connection of its own to the machine's gateway, upgraded to its SSH server.
    auto opening = terminal::upgrade_request(*resolved.target, "ssh.open", json::object());
    auto opened = co_await rt::with_timeout(std::move(opening), limits.open);
    if (!opened) {
        auto failing = refuse(*writer, fmt::format("Timed out reaching {}", name));
        co_await std::move(failing);
        co_return;
    }
    if (!*opened) {
        auto const& error = opened->error();
        std::string text;
        if (!error.code)
            text = fmt::format("Couldn't reach {}: {}", name, error.message);
        else if (*error.code == -32601)
            text = fmt::format("Update gw on {} (Options \u203a Machines)", name);
        else
            text = error.message;
        LOG()->info("ssh-proxy: ssh.open refused host_id={} message={}", host_id, text);
        auto failing = refuse(*writer, std::move(text));
        co_await std::move(failing);
        co_return;
    }
    auto upgraded = std::move(**opened);

    // 5. The stream is open.
    json const ok { { "ok", true } };
    co_await reply(*writer, ok);
    LOG()->info("ssh-proxy: splicing host_id={}", host_id);

    // 6. Both directions at once, each to its own end.
    auto up = copy<ClientReader, &ClientReader::read_some>(client, *upgraded.writer);
    auto down = copy<terminal::BufferedReader, &terminal::BufferedReader::read_available>(*upgraded.reader, *writer);
    auto [up_copied, down_copied] = co_await (std::move(up) && std::move(down));

    // 7, 8. Everything closes as it goes out of scope.
    LOG()->info("ssh-proxy: closed host_id={} up={} down={}", host_id, outcome(up_copied), outcome(down_copied));
}

}

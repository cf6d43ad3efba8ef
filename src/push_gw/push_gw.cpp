/*
 * Turns a gw file on disk into a checked, compressed payload and hands it to a remote gateway.
 * gateway_push_gw and push_gw both await prepare_async, which runs the blocking prepare, and then
 * send_payload, which drives the callbacks of a Road. The payload's digest, version and compressed
 * data come from one buffer, and that buffer is executed only after its signature has been
 * accepted, so the order read, verify, run, hash, compress matters. Failures travel as plain
 * sentences until a gateway-facing function wraps them as transport errors.
 */
#include "push_gw/push_gw.hpp"

#include "bundled_gw/bundled_gw.hpp"
#include "events/gw_events.hpp"
#include "gateway/manager.hpp"
#include "logging/log.hpp"
#include "rt/runtime.hpp"
#include "shell/shell.hpp"

#include "build_config.hpp"

#include <sodium.h>
#include <zlib.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace push_gw {

namespace {

using gateway::GatewayError;
using nlohmann::json;

std::shared_ptr<spdlog::logger> const& LOG()
{
    // The logger is looked up on the first call and kept for the life of the process, so returning
    // a reference to it is fine.
    static auto const log = logging::target("push_gw");
    return log;
}

// JSON-RPC's code for an unknown method. In send_payload it is the one error that leads to the
// terminal way.
constexpr std::int64_t METHOD_NOT_FOUND = -32601;

std::unexpected<GatewayError> fail(std::string sentence)
{
    return std::unexpected(GatewayError::transport(std::move(sentence)));
}

std::string hex(unsigned char const* bytes, std::size_t size)
{
    // The high half of a byte comes first: 0xa5 gives index 10 and then 5, so "a5".
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

std::expected<std::string, std::string> read_whole(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
    std::string bytes;
    char buffer[65536];
    // The last read usually comes up short and sets the fail state, so gcount() is what lets that
    // final piece in. A 70,000-byte file gives 65,536 bytes and then 4,464; the next read yields
    // nothing and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        // Tested before appending, so the buffer never grows past the limit; a file of exactly
        // MAX_GW_BYTES is still accepted.
        if (bytes.size() + std::size_t(in.gcount()) > MAX_GW_BYTES)
            return std::unexpected(fmt::format("reading {}: it is larger than {} bytes", path.string(), MAX_GW_BYTES));
        bytes.append(buffer, std::size_t(in.gcount()));
    }
    // End of file also leaves the stream failed, but not bad, so only a real read error is
    // reported here. An empty file comes back as an empty string.
    if (in.bad())
        return std::unexpected(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
    return bytes;
}

// The version that `bytes` print when run with --version. They run from a sealed copy in memory,
// so that what reports the version is exactly what is sent, whatever happens to the file on disk
// meanwhile. The copy is run by its path under this process's descriptors, which also lets a
// script's interpreter open it.
std::optional<std::string> version_of(std::string_view bytes, std::chrono::milliseconds limit)
{
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused. The descriptor closes
    // on exec, so the child reaches the copy through this process's /proc entry rather than by
    // inheriting it.
    int const fd = ::memfd_create("gw", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        LOG()->warn("could not hold the gw in memory to read its version err={}", std::strerror(errno));
        return std::nullopt;
    }
    // write may take fewer bytes than offered, so the loop goes on from what was written. An
    // interrupted call is repeated; any other error, or a write of nothing, gives up and closes
    // the copy.
    for (std::size_t written = 0; written < bytes.size();) {
        auto const n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LOG()->warn("could not hold the gw in memory to read its version err={}", std::strerror(errno));
            ::close(fd);
            return std::nullopt;
        }
        written += std::size_t(n);
    }
    // From here on the copy can neither change size nor content, and the last seal keeps the set
    // of seals itself from being changed.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        LOG()->warn("could not seal the gw's copy in memory err={}", std::strerror(errno));
        ::close(fd);
        return std::nullopt;
    }
    // The path names this process by its number because /proc/self would mean the child once it
    // runs. The descriptor has to stay open until read_version returns, or the path would lead
    // nowhere.
    auto version = bundled_gw::read_version(fmt::format("/proc/{}/fd/{}", ::getpid(), fd), limit);
    ::close(fd);
    return version;
}

// One gzip member at level 6 with the plain header (no name, comment or extra field, mtime 0),
// fed in pieces so that no size limit of zlib's counters applies.
std::expected<std::string, std::string> gzip(std::string_view bytes)
{
    // Zeroed allocator fields make zlib use its own allocation functions. Adding 16 to the window
    // bits below asks for a gzip wrapper instead of the zlib one.
    z_stream stream {};
    if (int rc = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        return std::unexpected(fmt::format("compressing gw: {}", zError(rc)));
    std::string out;
    out.reserve(bytes.size() / 2 + 64);
    char buffer[65536];
    std::size_t taken = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // avail_in is narrower than size_t, so a piece is capped at 1 GiB. Input within
        // MAX_GW_BYTES (512 MiB) therefore goes in as a single piece.
        std::size_t const piece = std::min<std::size_t>(bytes.size() - taken, 1 << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + taken));
        stream.avail_in = static_cast<uInt>(piece);
        // The piece that reaches the end of the input is the one that finishes the stream. Empty
        // input gives a piece of 0 with 0 == 0, so it finishes at once and still yields a
        // complete, empty member.
        int const flush = taken + piece == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means deflate may hold more, so it is called again until it leaves
        // room. By then it has taken the whole piece.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            rc = deflate(&stream, flush);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&stream);
                return std::unexpected(fmt::format("compressing gw: {}", zError(rc)));
            }
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        taken += piece - stream.avail_in;
    }
    deflateEnd(&stream);
    return out;
}

} // namespace

std::string detail::trimmed(std::string_view text)
{
    // For "  gw \n" the first kept character is at 2 and the last at 3, so substr(2, 2) gives
    // "gw". Text of nothing but white space ends early with an empty string.
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

std::string detail::base64(std::string_view bytes)
{
    // The length macro counts the terminating NUL that libsodium writes: 5 bytes need 8 characters
    // plus 1, so 9 here and 8 after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

namespace {

Progress reporter(shell::AppHandle app, std::string host_id, std::string version)
{
    // The callback owns its copies of the app handle and the strings, so it can outlive the call
    // that made it. Each report becomes one serialized event with the host, the byte counts and
    // the version.
    return [app, host_id = std::move(host_id), version = std::move(version)](std::uint64_t sent, std::uint64_t total) {
        auto events = app.registry().get<events::GwEvents>();
        std::string item;
        item.reserve(256);
        gateway::GwEventPayload { host_id, PROGRESS_EVENT, json { { "sent", sent }, { "total", total }, { "version", version } } }
            .append_json(item);
        events->push(item);
    };
}

} // namespace

Signing build_signing()
{
    return { std::string(bundled_gw::update_pubkey()), build_config::SIDECAR_SIGNATURE };
}

std::expected<Payload, std::string> prepare(std::filesystem::path const& path, Signing const& signing,
    std::chrono::milliseconds version_limit)
{
    // 1. A gw without a signature goes nowhere: the machine would run it on trust alone.
    if (detail::trimmed(signing.signature).empty())
        return std::unexpected(std::string(UNSIGNED_GW));
    // 2. One read; everything below works on these bytes only.
    auto bytes = read_whole(path);
    if (!bytes)
        return std::unexpected(std::move(bytes).error());
    // 3. The signature over exactly these bytes, with the release key.
    if (auto checked = bundled_gw::verify_signature_with(signing.pubkey, path.string(), *bytes, signing.signature); !checked)
        return std::unexpected(std::move(checked).error());
    // 4. Their version.
    auto version = version_of(*bytes, version_limit);
    // Empty when the memory copy could not be made or sealed, as well as when the program gave no
    // version; the log tells the first kind apart.
    if (!version)
        return std::unexpected(fmt::format("could not run {} --version", path.string()));
    // 5. Digest and compression.
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Taken over the uncompressed bytes, so the receiver has to unpack before it can compare.
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes->data()), bytes->size());
    auto compressed = gzip(*bytes);
    if (!compressed)
        return std::unexpected(std::move(compressed).error());
    // The signature goes on exactly as it came; trimming served only the blank test above.
    return Payload { std::move(*compressed), hex(digest, sizeof digest), std::move(*version), signing.signature };
}

asio::awaitable<std::expected<Payload, std::string>> prepare_async(std::filesystem::path path, Signing signing)
{
    // The job owns its path and signing data, so it does not depend on the caller's objects. It
    // uses prepare's default time limit for the version.
    auto work = [path = std::move(path), signing = std::move(signing)] { return prepare(path, signing); };
    try {
        co_return co_await rt::spawn_blocking(std::move(work));
    } catch (std::exception const& error) {
        co_return std::unexpected(fmt::format("preparing gw: {}", error.what()));
    }
}

// The road, host id, payload and progress callback are held by reference across suspensions, so
// the caller must keep them alive until the awaitable has finished.
asio::awaitable<gateway::RequestReply> send_payload(Road const& road, std::string const& host_id, Payload const& payload,
    bool when_idle, bool allow_downgrade, Progress const& progress)
{
    if (detail::trimmed(payload.signature).empty())
        co_return fail(UNSIGNED_GW);
    auto const& version = payload.version;

    std::uint64_t const total = payload.compressed.size();
    json begin_params { { "size", total }, { "sha256", payload.digest }, { "version", version }, { "signature", payload.signature } };
    auto begun = co_await road.request("gateway.upload_begin", std::move(begin_params));
    if (!begun) {
        // Only an RPC error with this exact code means the upload methods are absent. A lost
        // connection or any other refusal returns unchanged, without trying the terminal.
        auto const* rpc = std::get_if<GatewayError::Rpc>(&begun.error().kind);
        if (!rpc || rpc->code != METHOD_NOT_FOUND)
            co_return std::unexpected(std::move(begun).error());
        auto target = co_await road.target();
        if (!target)
            co_return fail("this machine is not connected");
        auto typed = co_await road.terminal(*target, payload.compressed, payload.digest, version, progress);
        if (!typed)
            co_return fail(std::move(typed).error());
        co_return std::move(*typed);
    }
    auto const id = begun->is_object() ? begun->find("upload_id") : begun->end();
    if (!begun->is_object() || id == begun->end() || !id->is_string())
        co_return fail("the gateway answered upload_begin without an upload_id");
    std::string const upload_id = id->get<std::string>();

    progress(0, total);
    for (std::uint64_t offset = 0; offset < total;) {
        // substr stops at the end of the data, so the last piece is simply shorter: 300,000 bytes
        // go as 262,144 at offset 0 and 37,856 at offset 262,144. Each piece is encoded by itself,
        // padding included, and can be decoded alone.
        auto const piece = std::string_view(payload.compressed).substr(offset, UPLOAD_PIECE_BYTES);
        json chunk { { "upload_id", upload_id }, { "offset", offset }, { "data", detail::base64(piece) } };
        auto sent = co_await road.request("gateway.upload_chunk", std::move(chunk));
        if (!sent)
            co_return std::unexpected(std::move(sent).error());
        // Moves on only after the gateway has accepted the piece, so progress counts compressed
        // bytes that were acknowledged.
        offset += piece.size();
        progress(offset, total);
    }

    LOG()->info("sent gw; installing host_id={} version={} bytes={}", host_id, version, total);
    json install { { "upload_id", upload_id }, { "when_idle", when_idle }, { "allow_downgrade", allow_downgrade } };
    co_return co_await road.request("gateway.install_upload", std::move(install));
}

asio::awaitable<gateway::RequestReply> push_gw(Road const& road, std::string const& host_id,
    std::filesystem::path const& sidecar, bool when_idle, bool allow_downgrade, Progress progress, Signing signing)
{
    auto payload = co_await prepare_async(sidecar, std::move(signing));
    if (!payload)
        co_return fail(std::move(payload).error());
    co_return co_await send_payload(road, host_id, *payload, when_idle, allow_downgrade, progress);
}

Road road_of(std::shared_ptr<gateway::GatewayManager> manager, std::string host_id)
{
    // Each callback that needs the manager holds its own shared pointer and host id, so the road
    // keeps the manager alive for as long as it exists.
    Road road;
    road.request = [manager, host_id](std::string method, json params) {
        return manager->request_from_page(host_id, std::move(method), std::move(params), std::nullopt);
    };
    road.target = [manager, host_id]() { return manager->target(host_id); };
    road.terminal = [](gateway::ConnectTarget const& target, std::string const& compressed, std::string const& digest,
                        std::string const& version, Progress const& progress) {
        return push_through_terminal(target, compressed, digest, version, progress);
    };
    return road;
}

asio::awaitable<std::expected<json, json>> gateway_push_gw(shell::AppHandle app, std::shared_ptr<gateway::GatewayManager> manager,
    std::string host_id, bool when_idle, std::optional<bool> allow_downgrade)
{
    auto const sidecar = bundled_gw::sidecar_path();
    if (!sidecar)
        co_return std::unexpected(GatewayError::transport("this app carries no gw of its own to send").to_json());
    // The version is read from the very bytes that are sent, so it is known only once they are.
    auto payload = co_await prepare_async(*sidecar, build_signing());
    if (!payload)
        co_return std::unexpected(GatewayError::transport(std::move(payload).error()).to_json());

    auto const road = road_of(manager, host_id);
    auto const progress = reporter(app, host_id, payload->version);
    // A page that says nothing about downgrades gets none. The road, payload and callback are
    // locals of this coroutine, so they outlast the references send_payload keeps.
    auto pushed = co_await send_payload(road, host_id, *payload, when_idle, allow_downgrade.value_or(false), progress);
    if (!pushed)
        co_return std::unexpected(pushed.error().to_json());
    co_return std::move(*pushed);
}

}

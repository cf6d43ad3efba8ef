/*
 * Receives a gzip-packed gw in base64 chunks, checks it and keeps the unpacked program in the data
 * folder. upload_begin records what is announced and hands out an id, upload_chunk appends
 * strictly in order, and install_upload takes the entry out, unpacks it, compares the digest and
 * writes the file. Open uploads live in memory in one registry shared by all connections. Its
 * mutex guards every access and is released before the one co_await.
 */
#include "upload_methods.hpp"

#include "hub.hpp"
#include "log.hpp"
#include "methods.hpp"
#include "try.hpp"
#include "version.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <mutex>

namespace gw::upload {

namespace {

using nlohmann::json;
using rpc::Error;
using rpc::Params;
using rpc::Result;

struct Upload {
    // The announced length of the packed bytes, whereas the digest below is that of the unpacked
    // program.
    std::uint64_t size = 0;
    std::string sha256;
    std::string version;
    std::string bytes;
};

// The mutex covers both the counter and the map. An entry counts toward kMaxUploads until
// install_upload takes it out.
struct Uploads {
    std::mutex mutex;
    std::uint64_t next = 1;
    // The transparent comparison allows a lookup by string_view without building a string.
    std::map<std::string, Upload, std::less<>> open;
};

Uploads& uploads()
{
    // Built on first use, which C++ makes thread-safe.
    static Uploads registry;
    return registry;
}

asio::thread_pool& unpack_pool()
{
    // One thread, so uploads are unpacked one after another and no two large buffers grow at once.
    static asio::thread_pool pool(1);
    return pool;
}

Error invalid(std::string message)
{
    return { rpc::code::invalid_params, std::move(message) };
}

// Upper case is refused because the digest is later compared as text with sha256_hex, which writes
// lower case.
bool lower_hex_digest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A version goes into a file name: digits, letters, dots, hyphens and plus signs only.
bool plain_version(std::string_view text)
{
    if (text.empty() || text.size() > 64 || text.front() == '.')
        return false;
    // No slash gets through, so the name cannot point outside the uploads folder.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+'))
            return false;
    return true;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first, so the byte 0xaf becomes `af` and 32 bytes become 64 digits.
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// The gzip member unpacked, at most `limit` bytes of it.
std::optional<std::string> gunzip(std::string_view member, std::size_t limit)
{
    z_stream stream {};
    // 15 is the largest window and the added 16 makes zlib expect a gzip header and check its
    // trailer; a bare zlib stream is refused.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return std::nullopt;
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    int rc = Z_OK;
    // Input that breaks off early ends the loop too, since inflate reports Z_BUF_ERROR once it can
    // make no progress.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Borrows an error code to stop, and overrides even a stream that just ended. The output
        // can pass the limit by at most one buffer before this is noticed.
        if (out.size() > limit)
            rc = Z_BUF_ERROR;
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

} // namespace

asio::awaitable<Result<json>> upload_begin(CallContext&, Params const& p)
{
    auto const size = GW_CO_TRY(p.count("size"));
    auto sha256 = GW_CO_TRY(p.string("sha256"));
    auto version = GW_CO_TRY(p.string("version"));
    GW_CO_TRY(p.nullable_string("signature"));
    if (size > kMaxUploadBytes)
        co_return std::unexpected(invalid(fmt::format("`size` is over {} bytes", kMaxUploadBytes)));
    if (!lower_hex_digest(sha256))
        co_return std::unexpected(invalid("`sha256` must be 64 lower-case hex digits"));
    if (!plain_version(version))
        co_return std::unexpected(invalid("`version` is not a version"));

    auto& r = uploads();
    // Held from the count to the insertion, so two connections cannot both take the last free
    // place.
    std::scoped_lock lock(r.mutex);
    if (r.open.size() >= kMaxUploads)
        co_return std::unexpected(Error { rpc::code::busy, fmt::format("more than {} uploads are open", kMaxUploads) });
    auto id = fmt::format("upload-{}", r.next++);
    r.open.emplace(id, Upload { size, std::move(sha256), std::move(version), {} });
    co_return json { { "upload_id", id } };
}

asio::awaitable<Result<json>> upload_chunk(CallContext&, Params const& p)
{
    auto const id = GW_CO_TRY(p.string("upload_id"));
    auto const offset = GW_CO_TRY(p.count("offset"));
    auto const data = GW_CO_TRY(p.string("data"));

    // Four characters carry three bytes, and the extra 3 covers the rounding down: 10 characters
    // get 9 bytes of room for at most 7. Decoding is done before the lock is taken.
    std::string bytes(data.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No characters are given to ignore, so line breaks are refused. With no end pointer, input
    // that is not consumed to its last character is an error.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), data.data(), data.size(), nullptr,
            &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        co_return std::unexpected(invalid("`data` is not base64"));
    bytes.resize(length);

    auto& r = uploads();
    std::scoped_lock lock(r.mutex);
    auto found = r.open.find(id);
    if (found == r.open.end())
        co_return std::unexpected(Error { rpc::code::not_found, fmt::format("no upload {}", id) });
    auto& upload = found->second;
    // A repeated or skipped chunk is refused and changes nothing: after 1000 bytes only offset
    // 1000 is accepted.
    if (offset != upload.bytes.size())
        co_return std::unexpected(invalid(fmt::format("`offset` {} is not where the upload stands ({})", offset, upload.bytes.size())));
    if (upload.bytes.size() + bytes.size() > upload.size)
        co_return std::unexpected(invalid("the chunk runs past the announced size"));
    upload.bytes += bytes;
    co_return json::object();
}

// The upload is used up whatever follows: after a failed check the client must begin again, and a
// second call with the same id finds nothing.
asio::awaitable<Result<json>> install_upload(CallContext& ctx, Params const& p)
{
    auto const id = GW_CO_TRY(p.string("upload_id"));
    bool const when_idle = GW_CO_TRY(p.boolean("when_idle"));
    bool const allow_downgrade = GW_CO_TRY(p.boolean("allow_downgrade"));
    (void)when_idle;

    Upload upload;
    {
        auto& r = uploads();
        std::scoped_lock lock(r.mutex);
        auto found = r.open.find(id);
        if (found == r.open.end())
            co_return std::unexpected(Error { rpc::code::not_found, fmt::format("no upload {}", id) });
        // Moved out under the lock, so the slow work below needs no mutex and holds up no other
        // upload.
        upload = std::move(found->second);
        r.open.erase(found);
    }
    if (upload.bytes.size() != upload.size)
        co_return std::unexpected(invalid(fmt::format("the upload has {} of {} bytes", upload.bytes.size(), upload.size)));
    // Unpacking and hashing tens of megabytes runs off the connection's strand, so that the same
    // connection's health pings are still answered meanwhile.
    struct Checked {
        std::optional<std::string> unpacked;
        std::string digest;
    };
    // Capturing `upload` by reference works because it lives in this coroutine's frame, which
    // stays suspended until the pool is done.
    auto checked = co_await asio::co_spawn(
        unpack_pool(),
        [&upload]() -> asio::awaitable<Checked> {
            // The limit for packed bytes also bounds the unpacked size, so a small upload cannot
            // swell without end.
            Checked result { gunzip(upload.bytes, kMaxUploadBytes), {} };
            if (result.unpacked)
                result.digest = sha256_hex(*result.unpacked);
            co_return result;
        },
        asio::use_awaitable);
    auto& unpacked = checked.unpacked;
    if (!unpacked)
        co_return std::unexpected(invalid("the upload is not one gzip member"));
    if (checked.digest != upload.sha256)
        co_return std::unexpected(invalid("the upload does not match its sha256"));
    // The running version is left alone and nothing is written, unless allow_downgrade asks for it
    // anyway.
    if (upload.version == version() && !allow_downgrade)
        co_return json { { "state", "current" }, { "version", upload.version } };

    auto const dir = ctx.hub.data_dir() / "uploads";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    auto const path = dir / ("gw-" + upload.version);
    // Truncating replaces a file kept earlier for the same version.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(unpacked->data(), std::streamsize(unpacked->size()));
    // Closing flushes the last bytes, so a full disk shows in the check below, which also covers a
    // folder that could not be made.
    out.close();
    if (error || !out)
        co_return std::unexpected(Error { rpc::code::internal_error, fmt::format("could not keep the upload in {}", dir.string()) });
    // Lets the owner run the file and takes all rights from everyone else.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
    logger("gw.upload")->info("kept an uploaded gw {} ({} bytes) at {}", upload.version, unpacked->size(), path.string());
    co_return json { { "state", "started" }, { "version", upload.version }, { "path", path.string() } };
}

} // namespace gw::upload

/*
 * Exercises payload preparation, the upload protocol and the terminal fallback without a real
 * gateway. Signer makes fresh minisign keys and signatures for small shell scripts that stand for
 * a gw, so prepare runs its real checks. Scripted replaces the Road's callbacks, records each
 * request and replays canned answers to send_payload. FakeMachine listens on a Unix socket and
 * plays the remote shell for push_through_terminal, while the last two tests feed raw frames to
 * Term. Coroutines run on a local io_context, so objects they borrow must live until
 * rt::testing::run returns.
 */
#include "push_gw/push_gw.hpp"

#include "rt/testing/run.hpp"
#include "terminal/frames.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

using gateway::GatewayError;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixed seed makes each run produce the same bytes, so a failure can be repeated, and two
// calls with the same size and seed agree.
std::string random_bytes(std::size_t size, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = char(random() & 0xff);
    return out;
}

std::string gunzip(std::string_view member)
{
    z_stream stream {};
    // With 16 added to the window bits, inflate accepts only a gzip header, so zlib or raw deflate
    // data fails here.
    inflateInit2(&stream, 15 + 16);
    // One call has to fit everything into 1 MiB. Larger content does not reach the end of the
    // stream and comes back as the placeholder text, so a test with a bigger file needs a bigger
    // buffer.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = uInt(member.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    int const rc = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : "(not one gzip member)";
}

std::string decode_base64(std::string_view text)
{
    // Decoded data is shorter than its text, so the text's length is room enough; the true length
    // is set afterwards. No characters are ignored and no end pointer is passed, so a line break
    // or trailing junk makes the whole decode fail.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return "(not base64)";
    out.resize(length);
    return out;
}

struct TempDir {
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
        // string and not a temporary path. The directory and everything in it go away with the
        // object.
        std::string pattern = (fs::temp_directory_path() / "kest-push-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// A minisign key pair of the test's own, made with libsodium: the public key in minisign's base64
// form, and signature files (prehashed, as minisign makes them by default) of any bytes.
struct Signer {
    Signer()
    {
        // Both the key id and the key pair are new for each Signer, so two signers in one test
        // stand for unrelated keys and expected messages cannot contain fixed ids.
        randombytes_buf(id, sizeof id);
        crypto_sign_keypair(pk, sk);
    }

    static std::string b64(std::string_view bytes)
    {
        // The encoded length includes the NUL that libsodium appends, and pop_back removes it: 42
        // bytes become 56 characters, not 57.
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
            sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();
        return out;
    }

    // Two letters naming the algorithm, the 8-byte id and the 32-byte key make 42 bytes, which
    // encode to 56 characters without padding.
    std::string pubkey() const
    {
        return b64(std::string("Ed") + std::string(reinterpret_cast<char const*>(id), sizeof id)
            + std::string(reinterpret_cast<char const*>(pk), sizeof pk));
    }

    // Builds the four lines of a signature file: an untrusted comment, the signature with its key
    // id, the trusted comment, and a second signature. There is no line feed after the last line.
    std::string sign(std::string_view data, std::string const& comment = "gw for linux-x86_64") const
    {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // The prehashed form signs a 64-byte BLAKE2b hash instead of the data itself. That is what
        // the capital "ED" in the second line announces, whereas the public key keeps "Ed".
        crypto_generichash(hash, sizeof hash, reinterpret_cast<unsigned char const*>(data.data()), data.size(), nullptr, 0);
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, hash, sizeof hash, sk);
        std::string const signature_bytes(reinterpret_cast<char const*>(signature), sizeof signature);
        // The second signature covers the first one and the trusted comment, so a changed comment
        // makes the file invalid even when the data still matches.
        std::string const covered = signature_bytes + comment;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<unsigned char const*>(covered.data()), covered.size(), sk);
        return "untrusted comment: signature from the test's key\n"
            + b64("ED" + std::string(reinterpret_cast<char const*>(id), sizeof id) + signature_bytes) + "\ntrusted comment: "
            + comment + "\n" + b64(std::string(reinterpret_cast<char const*>(global), sizeof global));
    }

    // A matching key and signature for `data`. Passing other bytes than those in the file is the
    // way to get a mismatch.
    push_gw::Signing signing(std::string_view data) const { return { pubkey(), sign(data) }; }

    unsigned char id[8];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// Works out the digest apart from the code under test, so a slip in its hex conversion would show.
// The two-digit format keeps leading zeros: 0x0a gives "0a".
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char b : digest)
        hex += fmt::format("{:02x}", b);
    return hex;
}

// ---- the payload ----

TEST(PushPayload, IsTheFileCompressedAsOneMemberWithTheDigestOfTheUncompressedBytes)
{
    TempDir dir;
    Signer signer;
    auto const file = dir.path / "gw";
    // The script stops at "exit 0", so the shell never runs the 100,000 x's after it. They give
    // the compressor a sizeable, repetitive body while the file still answers --version.
    std::string const bytes = "#!/bin/sh\necho gw 1.2.3\nexit 0\n" + std::string(100'000, 'x');
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, fs::perms::owner_all);

    auto const signing = signer.signing(bytes);
    auto payload = push_gw::prepare(file, signing);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(gunzip(payload->compressed), bytes);
    // The plain header: magic, deflate, no flags (no name, comment or extra), mtime 0.
    ASSERT_GE(payload->compressed.size(), 10u);
    // The explicit length is needed because the literal contains NUL bytes. The last two of the
    // ten header bytes are not compared.
    EXPECT_EQ(payload->compressed.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(payload->digest, sha256_hex(bytes));
    EXPECT_EQ(payload->version, "1.2.3");
    EXPECT_EQ(payload->signature, signing.signature);

    // The signing data is in order here, so the failure comes from reading. Only the start of the
    // message is compared, since the rest is the system's own error text.
    auto missing = push_gw::prepare(dir.path / "nothing", signing);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("reading " + (dir.path / "nothing").string() + ": ")) << missing.error();
}

// Nothing goes out that the release key did not sign: a build without a signature file, or without
// a key, or a file that is not what was signed, is refused with what is missing or wrong.
TEST(PushPayload, OnlyAFileSignedWithTheReleaseKeyIsPrepared)
{
    TempDir dir;
    Signer signer, stranger;
    auto const file = dir.path / "gw";
    std::string const bytes = "#!/bin/sh\necho gw 1.2.3\n";
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, fs::perms::owner_all);
    auto const label = file.string();

    // One row is one refusal: which file is asked for, what it is checked against and the exact
    // sentence expected.
    struct Case {
        char const* name;
        fs::path path;
        push_gw::Signing signing;
        std::string expected;
    };
    // The first three rows expect the unsigned refusal, and the third names a file that does not
    // exist: a read attempted first would have given a "reading" error instead. The later rows
    // have a signature and fail in the check itself, each for another reason.
    Case const cases[] = {
        { "no signature file in the build", file, { signer.pubkey(), "" }, push_gw::UNSIGNED_GW },
        { "a blank one", file, { signer.pubkey(), " \n\t " }, push_gw::UNSIGNED_GW },
        { "refused before the file is even read", dir.path / "nothing", { signer.pubkey(), "" }, push_gw::UNSIGNED_GW },
        { "no release key in the build", file, { "", signer.sign(bytes) },
            "this build's GW_UPDATE_PUBKEY is not a minisign public key: it is empty" },
        { "signed by another key", file, { signer.pubkey(), stranger.sign(bytes) },
            fmt::format("signature check failed for {}: it was made with key {}, not with this build's key {} \u2014 refusing", label,
                "(stranger)", "(signer)") },
        { "the signature of other bytes", file, { signer.pubkey(), signer.sign(bytes + "#") },
            fmt::format("signature check failed for {}: the signature does not match the file \u2014 refusing", label) },
        { "not a signature file", file, { signer.pubkey(), "untrusted comment: x\nnot base64" },
            fmt::format("the signature for {} is not a minisign signature: it does not have the four lines of a signature file", label) },
    };
    // The id is printed as one little-endian number, so its bytes are taken from the last to the
    // first: 01 02 03 04 05 06 07 08 reads "0807060504030201".
    auto const key_id = [](Signer const& s) {
        std::string text;
        for (int i = 7; i >= 0; --i)
            text += fmt::format("{:02X}", s.id[i]);
        return text;
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto expected = row.expected;
        // The table holds placeholders because the ids are random. The counts are the
        // placeholders' own lengths, 10 for "(stranger)" and 8 for "(signer)", and must change
        // with them.
        if (auto at = expected.find("(stranger)"); at != std::string::npos)
            expected.replace(at, 10, key_id(stranger));
        if (auto at = expected.find("(signer)"); at != std::string::npos)
            expected.replace(at, 8, key_id(signer));
        auto payload = push_gw::prepare(row.path, row.signing);
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error(), expected);
    }
}

// A gw that changes on disk while it is being pushed (here: it rewrites itself when asked its
// version) is sent as it was read, checked and asked: the version and the bytes are those of one
// read, and the bytes are the ones that were signed.
TEST(PushPayload, TheVersionAndTheBytesComeFromOneRead)
{
    TempDir dir;
    Signer signer;
    auto const file = dir.path / "gw";
    auto const swapped = dir.path / "swapped";
    std::ofstream(swapped, std::ios::binary) << "#!/bin/sh\necho gw 6.6.6\n";
    // When run, the script first overwrites the file on disk with the 6.6.6 one and then prints
    // 1.2.3. A second read of the path after the version check would pick up the swapped content
    // and fail the comparisons below.
    std::string const bytes = fmt::format("#!/bin/sh\ncat '{}' > '{}'\necho gw 1.2.3\n", swapped.string(), file.string());
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, fs::perms::owner_all);

    auto payload = push_gw::prepare(file, signer.signing(bytes));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->version, "1.2.3");
    EXPECT_EQ(gunzip(payload->compressed), bytes);
    EXPECT_EQ(payload->digest, sha256_hex(bytes));
}

TEST(PushPayload, AFileThatDoesNotRunHasNoVersion)
{
    TempDir dir;
    Signer signer;
    auto const file = dir.path / "gw";
    // The signature is valid, so the push gets as far as asking for the version, where the script
    // exits with 3 and prints nothing. The message names the file on disk, not the copy in memory
    // that was run.
    std::string const bytes = "#!/bin/sh\nexit 3\n";
    std::ofstream(file, std::ios::binary) << bytes;
    auto payload = push_gw::prepare(file, signer.signing(bytes));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), fmt::format("could not run {} --version", file.string()));
}

// ---- the upload way, on a scripted gateway ----

struct Sent {
    std::string method;
    json params;
};

// A gateway that records every request and answers from `answers` by method (and, for chunks,
// by their order); the terminal way only records that it was asked.
struct Scripted {
    std::vector<Sent> sent;
    // Answers are used up in order, but the last one stays and repeats. A method with no entry
    // answers with an empty object.
    std::map<std::string, std::vector<gateway::RequestReply>> answers;
    // A target only has to exist for the fallback; the scripted terminal callback never connects
    // to it.
    std::optional<gateway::ConnectTarget> target = gateway::ConnectTarget::socket("/nowhere");
    int terminal_calls = 0;
    std::expected<json, std::string> terminal_answer = json { { "state", "started" } };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    push_gw::Road road()
    {
        // The callbacks keep a pointer to this object, so it must stay in place and outlive the
        // road.
        push_gw::Road r;
        r.request = [this](std::string method, json params) -> asio::awaitable<gateway::RequestReply> {
            auto& queue = answers[method];
            // Recorded before the answer is chosen, so a request that is refused still shows up in
            // methods().
            sent.push_back({ method, params });
            if (queue.empty())
                co_return json::object();
            auto answer = queue.front();
            // With two chunk answers, success and then an error, the first chunk succeeds and each
            // later one would fail. A single answer is never removed.
            if (queue.size() > 1)
                queue.erase(queue.begin());
            co_return answer;
        };
        r.target = [this]() -> asio::awaitable<std::optional<gateway::ConnectTarget>> { co_return target; };
        r.terminal = [this](gateway::ConnectTarget const&, std::string const&, std::string const&, std::string const&,
                         push_gw::Progress const&) -> asio::awaitable<std::expected<json, std::string>> {
            ++terminal_calls;
            co_return terminal_answer;
        };
        return r;
    }

    push_gw::Progress reporter()
    {
        return [this](std::uint64_t sent_bytes, std::uint64_t total) { progress.emplace_back(sent_bytes, total); };
    }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> out;
        for (auto const& s : sent)
            out.push_back(s.method);
        return out;
    }
};

gateway::RequestReply send(Scripted& gateway, std::string compressed, std::string digest, bool allow_downgrade = false,
    std::string signature = "sig")
{
    // The road, callback, host and payload are named locals because send_payload borrows them;
    // they last until run has finished the coroutine. when_idle is always true here, so only the
    // downgrade choice varies.
    asio::io_context io;
    auto road = gateway.road();
    auto progress = gateway.reporter();
    std::string const host = "h1";
    push_gw::Payload const payload { std::move(compressed), std::move(digest), "1.2.3", std::move(signature) };
    return rt::testing::run(io, [&] { return push_gw::send_payload(road, host, payload, true, allow_downgrade, progress); });
}

TEST(PushUpload, SendsThePiecesInOrderWithProgressThenInstalls)
{
    Scripted gateway;
    gateway.answers["gateway.upload_begin"] = { json { { "upload_id", "u-1" } } };
    // The extra member is there to show that the install reply reaches the caller unfiltered.
    gateway.answers["gateway.install_upload"] = { json { { "state", "started" }, { "extra", { 1, 2 } } } };
    // The digest is only filler: send_payload forwards it without comparing it with the data.
    push_gw::Payload const payload { random_bytes(600'000), std::string(64, 'a'), "1.2.3", "sig" };

    auto result = send(gateway, payload.compressed, payload.digest);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, (json { { "state", "started" }, { "extra", { 1, 2 } } })); // passed through untouched

    EXPECT_EQ(gateway.methods(), (std::vector<std::string> { "gateway.upload_begin", "gateway.upload_chunk",
                                     "gateway.upload_chunk", "gateway.upload_chunk", "gateway.install_upload" }));
    EXPECT_EQ(gateway.sent[0].params,
        (json { { "size", 600'000 }, { "sha256", payload.digest }, { "version", "1.2.3" }, { "signature", "sig" } }));
    std::string joined;
    // 600,000 bytes split into 262,144, another 262,144 and the remaining 75,712, so the pieces
    // start at 0, 262,144 and 524,288.
    std::uint64_t const offsets[] = { 0, 262'144, 524'288 };
    for (int i = 0; i < 3; ++i) {
        auto const& chunk = gateway.sent[std::size_t(1 + i)].params;
        EXPECT_EQ(chunk["upload_id"], "u-1");
        EXPECT_EQ(chunk["offset"], offsets[i]);
        joined += decode_base64(chunk["data"].get<std::string>());
    }
    EXPECT_EQ(decode_base64(gateway.sent[3].params["data"].get<std::string>()).size(), 75'712u);
    // Compared as a plain truth value, which keeps 600,000 raw bytes out of a failure message.
    EXPECT_TRUE(joined == payload.compressed);
    EXPECT_EQ(gateway.sent[4].params, (json { { "upload_id", "u-1" }, { "when_idle", true }, { "allow_downgrade", false } }));
    // One report of 0 comes before the first piece and one follows each acknowledged piece, so
    // three pieces make four reports.
    EXPECT_EQ(gateway.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>> {
                                    { 0, 600'000 }, { 262'144, 600'000 }, { 524'288, 600'000 }, { 600'000, 600'000 } }));
    EXPECT_EQ(gateway.terminal_calls, 0);
}

TEST(PushUpload, EachRefusalEndsThePushWhereItHappens)
{
    auto const rpc = [](std::int64_t code) -> gateway::RequestReply { return std::unexpected(GatewayError::rpc(code, "no")); };
    // `begin` and `chunks` script the gateway, while `methods` and `terminal_calls` say how far
    // the push may get. A push that carried on after a refusal would add a method or a terminal
    // call.
    struct Case {
        char const* name;
        std::vector<gateway::RequestReply> begin;
        std::vector<gateway::RequestReply> chunks;
        bool has_target;
        gateway::RequestReply expected;
        std::vector<std::string> methods;
        int terminal_calls;
    };
    std::vector<std::string> const begin_only { "gateway.upload_begin" };
    // Only -32601 leads to the terminal, and only when the host has a target. The last row needs
    // three pieces but fails on the second, so neither a third chunk nor the install may appear.
    Case const cases[] = {
        { "a gateway without the upload methods goes the terminal way", { rpc(-32601) }, {}, true,
            json { { "state", "started" } }, begin_only, 1 },
        { "nor without a target", { rpc(-32601) }, {}, false,
            std::unexpected(GatewayError::transport("this machine is not connected")), begin_only, 0 },
        { "other refusals come back as they are", { rpc(-32602) }, {}, true, rpc(-32602), begin_only, 0 },
        { "a busy gateway too", { rpc(-32000) }, {}, true, rpc(-32000), begin_only, 0 },
        { "an unknown host", { std::unexpected(GatewayError::not_connected("h1")) }, {}, true,
            std::unexpected(GatewayError::not_connected("h1")), begin_only, 0 },
        { "an upload id that is not a string", { json { { "upload_id", 7 } } }, {}, true,
            std::unexpected(GatewayError::transport("the gateway answered upload_begin without an upload_id")), begin_only, 0 },
        { "a result that is not an object", { json::array() }, {}, true,
            std::unexpected(GatewayError::transport("the gateway answered upload_begin without an upload_id")), begin_only, 0 },
        { "a failed second piece sends nothing more", { json { { "upload_id", "u" } } },
            { json::object(), std::unexpected(GatewayError::transport("connection lost")) }, true,
            std::unexpected(GatewayError::transport("connection lost")),
            { "gateway.upload_begin", "gateway.upload_chunk", "gateway.upload_chunk" }, 0 },
    };
    for (auto const& c : cases) {
        Scripted gateway;
        gateway.answers["gateway.upload_begin"] = c.begin;
        gateway.answers["gateway.upload_chunk"] = c.chunks;
        if (!c.has_target)
            gateway.target.reset();
        auto result = send(gateway, random_bytes(600'000), std::string(64, 'b'));
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(gateway.methods(), c.methods) << c.name;
        EXPECT_EQ(gateway.terminal_calls, c.terminal_calls) << c.name;
    }
}

TEST(PushUpload, TheSignatureGoesWholeAndTheDowngradeAsAsked)
{
    Scripted gateway;
    gateway.answers["gateway.upload_begin"] = { json { { "upload_id", "u" } } };
    // The leading space and the final line feed have to survive, because the blank test trims a
    // copy and leaves the signature itself alone.
    std::string const untrimmed = " untrusted comment: x\nRWQ...\ntrusted comment: y\nabc==\n";
    auto result = send(gateway, "", std::string(64, 'c'), true, untrimmed);
    ASSERT_TRUE(result);
    // Nothing compressed sends no piece.
    EXPECT_EQ(gateway.methods(), (std::vector<std::string> { "gateway.upload_begin", "gateway.install_upload" }));
    EXPECT_EQ(gateway.sent[0].params["signature"], untrimmed);
    EXPECT_EQ(gateway.sent[1].params["allow_downgrade"], true);
    // The report before the loop is made even when the total is 0, so the page still gets one
    // event.
    EXPECT_EQ(gateway.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>> { { 0, 0 } }));
}

TEST(PushUpload, AnUnsignedPayloadSendsNothing)
{
    // An empty signature and one of white space alone must be refused alike, before any request
    // and without falling back to the terminal.
    for (std::string const blank : { "", "  \n" }) {
        // Dumped as JSON so that spaces and line feeds can be seen in the trace.
        SCOPED_TRACE(json(blank).dump());
        Scripted gateway;
        auto result = send(gateway, random_bytes(1000), std::string(64, 'c'), false, blank);
        EXPECT_EQ(result, std::unexpected(GatewayError::transport(push_gw::UNSIGNED_GW)));
        EXPECT_TRUE(gateway.sent.empty());
        EXPECT_EQ(gateway.terminal_calls, 0);
    }
}

// ---- the terminal way ----

TEST(PushTerminal, PlatformNames)
{
    // The rows pin lower-casing, the renaming of Darwin to macos and arm64 to aarch64, and the
    // removal of white space around the text. Other names such as amd64 pass through, a missing
    // part leaves a bare dash, and further dashes are kept.
    std::pair<char const*, char const*> const cases[] = {
        { "Linux-x86_64", "linux-x86_64" },
        { "Darwin-arm64", "macos-aarch64" },
        { "  FreeBSD-amd64 \r\n", "freebsd-amd64" },
        { "Linux", "linux-" },
        { "", "-" },
        { "SunOS-i86pc-extra", "sunos-i86pc-extra" },
        { "linux-arm64", "linux-aarch64" },
    };
    for (auto const& [text, name] : cases)
        EXPECT_EQ(push_gw::uname_platform(text), name) << text;
    // This holds only on a Linux build; the architecture after the dash is left open.
    EXPECT_EQ(push_gw::own_platform().substr(0, 6), "linux-");
}

// A machine behind a fake gateway socket: it answers "pty.open" (or refuses it), then plays the
// shell's side of the four typed lines as `script` says, recording what arrived.
struct FakeMachine {
    // The defaults describe a machine that accepts the gw and then closes the terminal after GW5.
    // Each test case changes just the fields for the step it wants to go wrong.
    struct Script {
        std::optional<int> refuse_open;  // answer the opening with this error code
        bool silent_open = false;        // never answer the opening
        std::string uname = "Linux-x86_64";
        bool exit_before_uname = false;
        bool silent_after_line_1 = false;
        std::optional<std::string> gw4; // default: the digest received, " gw ", the version
        std::optional<std::string> launched = "0"; // GW5's text; none closes the connection at line 4
        std::string shown;                         // printed at line 4 before such a close
        std::optional<std::string> log;            // GW6's text; none closes the connection after GW5
    };

    explicit FakeMachine(asio::io_context& io, Script script)
        : acceptor(io)
        , script(std::move(script))
    {
        path = dir.path / "gw.sock";
        // The socket is listening before the constructor returns, so a client may connect even if
        // serve has not started to accept yet.
        acceptor.open();
        acceptor.bind(asio::local::stream_protocol::endpoint(path.string()));
        acceptor.listen();
    }

    asio::awaitable<void> serve(std::string digest, std::string version)
    {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf in;
        co_await asio::async_read_until(socket, in, '\n', asio::use_awaitable);
        std::string request_line(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        // Drops whatever arrived behind the request line as well, so the fake relies on the client
        // sending no frames before the opening is answered.
        in.consume(in.size());
        request = json::parse(request_line.substr(0, request_line.find('\n')));
        if (script.silent_open) {
            // Until the client gives up and closes.
            char byte;
            co_await socket.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (script.refuse_open) {
            // The reply's id is fixed at 2 instead of being copied from the request.
            auto const line = json { { "id", 2 }, { "error", { { "code", *script.refuse_open }, { "message", "nope" } } } }.dump() + "\n";
            co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
            co_return;
        }
        auto const reply = json { { "id", 2 }, { "result", { { "session_id", "s" } } } }.dump() + "\n";
        co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);

        // The frame lives in this coroutine until the write is complete, since asio's buffer only
        // points at it.
        auto const output = [&](std::string_view text) -> asio::awaitable<void> {
            auto const frame = terminal::encode_frame(terminal::kind::data, text);
            co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
        };
        // While this is above 0, frames are file data and not typed lines. It is set from the
        // second line's byte count and cleared once that much text has arrived.
        std::size_t base64_wanted = 0;
        for (;;) {
            // Every frame is a five-byte header followed by as many payload bytes as the header
            // says. A closed connection shows up here as a read error and ends the session
            // quietly.
            char head[5];
            auto [error, n] = co_await asio::async_read(socket, asio::buffer(head), asio::experimental::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            auto const header = terminal::decode_header(std::span<char const, 5>(head, 5));
            std::string payload(header.length, '\0');
            co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
            if (base64_wanted > 0) {
                frames.push_back(payload.size());
                base64 += payload;
                if (base64.size() >= base64_wanted) {
                    base64_wanted = 0;
                    co_await output("GW3:/tmp/fake.dir\r\n");
                }
                continue;
            }
            // All typed lines are recorded, but only known ones get a reaction. "exec /bin/sh"
            // matches no branch below and gets no answer.
            typed.push_back(payload);
            if (payload.starts_with("stty -echo; PS1=")) {
                if (script.exit_before_uname) {
                    auto const exit = terminal::encode_frame(terminal::kind::exit, std::string(4, '\0'));
                    co_await asio::async_write(socket, asio::buffer(exit), asio::use_awaitable);
                    continue;
                }
                if (script.silent_after_line_1)
                    continue;
                // The terminal's echo of the typed line comes first; then the marker in two frames,
                // with frames of kinds the push does not read between them.
                co_await output(payload);
                // The marker is cut after its first letter and a ready frame is put in between, so
                // the reader must join data frames before searching and skip the other kind.
                co_await output("G");
                auto const ready = terminal::encode_frame(terminal::kind::ready, "");
                co_await asio::async_write(socket, asio::buffer(ready), asio::use_awaitable);
                std::string const marker_rest = "W1:" + script.uname + "\r\n";
                co_await output(marker_rest);
            } else if (payload.starts_with("D=$(mktemp -d)")) {
                // The 8 is the length of "head -c ". stoul stops at the first character that is
                // not a digit, so "133336 > ..." gives 133336.
                auto const at = payload.find("head -c ") + 8;
                base64_wanted = std::stoul(payload.substr(at));
                co_await output("GW2\n");
            } else if (payload.starts_with("cd \"$D\"")) {
                auto const arrived = decode_base64(base64);
                received = arrived;
                // The digest reported is the one the test passed in, not one computed from the
                // received bytes. A damaged file is therefore played through `gw4`.
                std::string const checked = "GW4:" + script.gw4.value_or(digest + " gw " + version) + "\n";
                co_await output(checked);
            } else if (payload.starts_with("L=\"$D/update.log\"")) {
                // Returning destroys the socket, which the client sees as the terminal closing.
                // `shown` is printed first, so the error has some output to quote.
                if (!script.launched) {
                    if (!script.shown.empty())
                        co_await output(script.shown);
                    co_return;
                }
                std::string const launched = "GW5:" + *script.launched + "\r\n";
                co_await output(launched);
                if (!script.log)
                    co_return;
                // The log's own lines are separated by carriage returns, so the entire log stays
                // one marker line that ends at the single line feed.
                std::string const logged = "GW6:" + *script.log + "\n";
                co_await output(logged);
            }
        }
    }

    // Declared first so that the directory is removed last, after the acceptor in it has been
    // closed.
    TempDir dir;
    fs::path path;
    asio::local::stream_protocol::acceptor acceptor;
    Script script;
    json request;
    std::vector<std::string> typed;
    // The size of each file-data frame, which shows how the text was cut up.
    std::vector<std::size_t> frames;
    std::string base64;
    std::string received;
};

struct TerminalRun {
    std::expected<json, std::string> result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TerminalRun push_to(FakeMachine::Script script, std::string const& compressed, std::string const& digest = std::string(64, 'd'),
    std::unique_ptr<FakeMachine>* kept = nullptr)
{
    // Has to be worked out before the script is moved into the machine below.
    bool const script_silent = script.silent_open || script.silent_after_line_1;
    asio::io_context io;
    auto machine = std::make_unique<FakeMachine>(io, std::move(script));
    asio::co_spawn(io, machine->serve(digest, "1.2.3"), asio::detached);
    // Starts out as an error with no text, so a result that was never filled in cannot pass for a
    // success.
    TerminalRun run { std::unexpected(std::string()), {} };
    push_gw::Progress progress = [&run](std::uint64_t sent, std::uint64_t total) { run.progress.emplace_back(sent, total); };
    auto const target = gateway::ConnectTarget::socket(machine->path);
    // A machine that answers gets all the time a loaded computer may need; one that stays silent is
    // given up on soon, since that wait is the whole of its case.
    auto const limit = script_silent ? 1s : 20s;
    push_gw::TerminalLimits const limits { limit, limit };
    std::string const version = "1.2.3";
    run.result = rt::testing::run(io, [&] {
        return push_gw::push_through_terminal(target, compressed, digest, version, progress, limits);
    });
    if (kept)
        *kept = std::move(machine);
    return run;
}

TEST(PushTerminal, TypesTheLinesSendsTheTextInFramesAndFollowsTheMarkers)
{
    std::unique_ptr<FakeMachine> machine;
    auto const compressed = random_bytes(100'000);
    // The log is not empty, yet it reports the start, so the push still counts as started.
    auto run = push_to({ .log = "gw self-update: replaced\rstarted 1.2.3\r" }, compressed, std::string(64, 'd'), &machine);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(*run.result, (json { { "state", "started" } }));

    EXPECT_EQ(machine->request["method"], "pty.open");
    EXPECT_EQ(machine->request["params"], (json { { "cols", 200 }, { "rows", 50 } }));
    // The "exec /bin/sh" line comes before the four command lines, which makes five.
    ASSERT_EQ(machine->typed.size(), 5u);
    EXPECT_EQ(machine->typed[0], "exec /bin/sh\n");
    // This line and the last two are pinned by length alone, so an edit that changes their length
    // has to update the number here.
    EXPECT_EQ(machine->typed[1].size(), 76u);
    // Octal 107 is the letter G. The typed text thus never contains "GW2" itself, and an echo of
    // it cannot be mistaken for the printed marker. The count is the base64 length: 100,000 bytes
    // make 33,334 groups of 4 characters, or 133,336.
    EXPECT_EQ(machine->typed[2], "D=$(mktemp -d) && stty raw -echo && printf '\\107W2\\n' && head -c 133336 > \"$D/gw.b64\"; "
                                 "stty sane -echo; printf '\\107W3:%s\\n' \"$D\"\n");
    EXPECT_EQ(machine->typed[3].size(), 267u);
    EXPECT_EQ(machine->typed[4].size(), 588u);

    // Four full frames carry 131,072 characters and the fifth carries the remaining 2,264.
    EXPECT_EQ(machine->frames, (std::vector<std::size_t> { 32768, 32768, 32768, 32768, 2264 }));
    EXPECT_TRUE(machine->received == compressed);
    // Progress is given in compressed bytes although text is sent. The expected values are the
    // text's share of the total, rounded down: 100,000 × 32,768 / 133,336 gives 24,575.
    EXPECT_EQ(run.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>> { { 0, 100'000 }, { 24'575, 100'000 },
                                { 49'151, 100'000 }, { 73'726, 100'000 }, { 98'302, 100'000 }, { 100'000, 100'000 } }));
}

TEST(PushTerminal, EachWayAMachineCanAnswer)
{
    auto const digest = std::string(64, 'd');
    // Eight log lines, of which the expected error quotes the last six, so "one" and "two" are
    // missing there.
    std::string const log_of_eight = "one\rtwo\rthree\rfour\rfive\rsix\rrefused: a turn is running\reight\r";
    struct Case {
        char const* name;
        FakeMachine::Script script;
        std::expected<json, std::string> expected;
    };
    json const started { { "state", "started" } };
    // The rows follow the session from the platform check to the launch log, then the ways the
    // terminal itself can fail. The digest filler is lower-case, so the upper-case one in the
    // second row must count as a mismatch. A connection lost after GW5 reported 0 is still a
    // start, while one lost before GW5 is a failure that quotes any output shown.
    Case const cases[] = {
        { "another platform", { .uname = "Darwin-arm64" },
            std::unexpected(fmt::format("that machine is macos-aarch64; this app's gw is built for {}, so it can't run there",
                push_gw::own_platform())) },
        { "a damaged file", { .gw4 = std::string(64, 'D') + " gw 1.2.3" },
            std::unexpected(std::string("the gw that arrived on that machine is damaged (checksum mismatch) \u2014 try again")) },
        { "the digest alone", { .gw4 = digest }, std::unexpected(std::string("the gw that arrived does not run there ()")) },
        { "a shell's complaint", { .gw4 = digest + " sh: ./gw: cannot execute binary file" },
            std::unexpected(std::string("the gw that arrived does not run there (sh: ./gw: cannot execute binary file)")) },
        { "another version", { .gw4 = digest + " gw 1.2.4 " },
            std::unexpected(std::string("the gw that arrived does not run there (gw 1.2.4)")) },
        { "the terminal goes at the end", {}, started },
        { "an empty log", { .log = "" }, started },
        { "a refusal in the log", { .log = log_of_eight },
            std::unexpected(std::string("gw self-update on that machine stopped:\nthree\nfour\nfive\nsix\nrefused: a turn is running\neight")) },
        { "the terminal goes before the start is reported", { .launched = std::nullopt, .shown = "\r\nsh: 4: cannot create /tmp/x/update.log: Read-only file system\r\n" },
            std::unexpected(std::string("gw self-update on that machine did not start: the terminal on that machine closed (early eof); "
                                        "the terminal showed:\nsh: 4: cannot create /tmp/x/update.log: Read-only file system")) },
        { "the terminal goes before the start is reported, silently", { .launched = std::nullopt },
            std::unexpected(std::string("gw self-update on that machine did not start: the terminal on that machine closed (early eof)")) },
        { "neither a user service manager nor perl", { .launched = "127", .log = "/bin/sh: 4: perl: not found\r" },
            std::unexpected(std::string("gw self-update on that machine did not start (exit status 127):\n/bin/sh: 4: perl: not found")) },
        { "a failed start and no log", { .launched = "1" },
            std::unexpected(std::string("gw self-update on that machine did not start (exit status 1)")) },
        { "the shell exits", { .exit_before_uname = true },
            std::unexpected(std::string("the terminal on that machine closed (the shell exited)")) },
        { "no answer in the terminal", { .silent_after_line_1 = true },
            std::unexpected(std::string("the machine stopped answering in the terminal")) },
        { "no terminal on that gateway", { .refuse_open = -32601 },
            std::unexpected(fmt::format("could not open a terminal on that machine: {}", terminal::UPDATE_FOR_TERMINALS)) },
        { "a refused terminal", { .refuse_open = -32000 }, std::unexpected(std::string("could not open a terminal on that machine: nope")) },
        { "a terminal that never opens", { .silent_open = true },
            std::unexpected(std::string("timed out opening a terminal on that machine")) },
    };
    for (auto const& c : cases) {
        // Every row gets a new machine and connection. 5,000 bytes become 6,668 characters of
        // base64, so the data fits in one frame and the rows stay quick.
        auto run = push_to(c.script, random_bytes(5000), digest);
        EXPECT_EQ(run.result, c.expected) << c.name;
    }
}

// Markers on a raw frame stream: a line is taken only once its line feed is there, what follows it
// stays for the next marker, and frames of other kinds change nothing.
TEST(PushTerminal, AMarkerLineIsTakenWholeAndTheRestKept)
{
    asio::io_context io;
    asio::local::stream_protocol::socket near(io), far(io);
    // Both ends live in this thread: the few short frames wait in the socket's buffer until the
    // reader is run.
    asio::local::connect_pair(near, far);
    auto [reader, writer] = gateway::stream_halves(std::move(near));
    push_gw::Term term(std::make_unique<terminal::BufferedReader>(std::move(reader)));

    std::vector<std::string> taken;
    auto const write = [&](std::uint8_t kind, std::string_view text) {
        auto const frame = terminal::encode_frame(kind, text);
        asio::write(far, asio::buffer(frame));
    };
    // The first marker sits behind noise and its line is spread over three data frames, with a
    // restore frame in between. Both carriage returns before the line feed are dropped from the
    // result.
    write(terminal::kind::data, "noise GW1:Lin");
    write(terminal::kind::restore, std::string(4, '\0'));
    write(terminal::kind::data, "ux-x86_64\r\r");
    write(terminal::kind::data, "\nGW2\nGW3:/tmp/d\n");
    auto first = rt::testing::run(io, [&] { return term.until("GW1:", 20s); });
    // GW2 was never asked for, so the search for GW3 has to pass over it in the output kept from
    // the first call.
    auto second = rt::testing::run(io, [&] { return term.until("GW3:", 20s); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "Linux-x86_64");
    EXPECT_EQ(*second, "/tmp/d");

    // Without its line feed the line is not taken; the end of the stream is then "early eof".
    write(terminal::kind::data, "GW4:abc");
    far.close();
    auto unfinished = rt::testing::run(io, [&] { return term.until("GW4:", 20s); });
    EXPECT_EQ(unfinished, std::unexpected(std::string("the terminal on that machine closed (early eof)")));
}

}

// A machine that prints without end (a runaway command, a log of megabytes) costs a bounded amount
// of memory while a marker is awaited: only the latest output is kept, and of a long marker line
// the marker and the line's end.
TEST(PushTerminal, WhatTheMachinePrintsIsKeptWithinABound)
{
    asio::io_context io;
    asio::local::stream_protocol::socket near(io), far(io);
    asio::local::connect_pair(near, far);
    auto [reader, writer] = gateway::stream_halves(std::move(near));
    push_gw::Term term(std::make_unique<terminal::BufferedReader>(std::move(reader)));

    // Contains no "G", so the filler can neither form a marker nor complete one by accident.
    std::string const noise(64 * 1024, 'n');
    // Several megabytes do not fit in the socket's buffer, so the writes block until the reader
    // has caught up. On the test's own thread that would never happen.
    std::thread machine([&far, &noise] {
        auto const write = [&](std::string_view text) {
            auto const frame = terminal::encode_frame(terminal::kind::data, text);
            asio::write(far, asio::buffer(frame));
        };
        // 48 blocks of 64 KiB are 3 MiB, twelve times what Term may keep, so most of it has to be
        // dropped before the marker arrives. The marker is then sent in two frames to show that
        // trimming keeps a half-received one.
        for (int i = 0; i < 48; ++i)
            write(noise);
        write("G");
        write("W1:");
        // Another 2 MiB belongs to the marker's own line, eight times the bound, so the line's
        // middle must go while the marker and the end stay.
        for (int i = 0; i < 32; ++i)
            write(std::string(64 * 1024, 'x'));
        write("\rthe line's end\n");
        for (int i = 0; i < 48; ++i)
            write(noise);
        far.close();
    });
    auto line = rt::testing::run(io, [&] { return term.until("GW1:", 60s); });
    // GW2 never comes, so this call reads all remaining noise until the connection closes, which
    // leaves the trimmed output for shown() to return.
    auto rest = rt::testing::run(io, [&] { return term.until("GW2", 60s); });
    // Joined before the first ASSERT, which can leave the test early; destroying a thread that is
    // still joinable would end the whole program.
    machine.join();

    ASSERT_TRUE(line) << line.error();
    // The carriage return inside the line is kept, unlike those directly before a line feed. On
    // failure only the last 40 characters are printed.
    EXPECT_TRUE(line->ends_with("xx\rthe line's end")) << line->substr(line->size() - std::min<std::size_t>(line->size(), 40));
    EXPECT_LE(line->size(), push_gw::Term::MAX_KEPT);
    EXPECT_EQ(rest, std::unexpected(std::string("the terminal on that machine closed (early eof)")));
    EXPECT_LE(term.shown().size(), push_gw::Term::MAX_KEPT);
    // What remains starts with noise, so nothing of the long marker line is left over from the
    // first call.
    EXPECT_EQ(term.shown().substr(0, 16), std::string(16, 'n'));
}

/*
 * Tests the minisign check by making real key pairs and signatures with the minisign tool at run
 * time and giving them, whole or altered, to the verifier. A KeyPair writes its key files into a
 * temporary directory, signs data there and hands back the signature file's text, which with_line
 * and line_of then edit line by line. The first test compares a table of inputs with the exact
 * refusal sentences, so a change of wording in the verifier shows up here. The second goes through
 * the key built into the program. The minisign tool has to be runnable for these tests to pass.
 */
#include "bundled_gw/bundled_gw.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "rt/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gateway::testing::TempDir;
namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
    // Binary mode keeps the line ends as they are on disk, which matters because signatures are
    // compared and edited as exact text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the minisign tool to its end; the test fails when it does not succeed.
void minisign(std::vector<std::string> args)
{
    // Callers pass only the options; the program's name goes in front as the first argument.
    args.insert(args.begin(), "minisign");
    asio::io_context io;
    std::optional<std::expected<rt::RunOutput, rt::RunError>> ran;
    // The handler stores the outcome by reference, which is sound because io.run() below returns
    // only after the coroutine has ended. If the coroutine threw, the result is whatever a
    // default-made one holds, so the exception itself is not reported.
    asio::co_spawn(io, rt::run_with_limit(args, 60s), [&](std::exception_ptr, std::expected<rt::RunOutput, rt::RunError> result) {
        ran.emplace(std::move(result));
    });
    io.run();
    // ASSERT_ macros return from the function they stand in, which is why this helper returns
    // void. They end only this helper: the caller goes on, with the failure recorded.
    ASSERT_TRUE(ran && *ran) << (ran ? ran->error().to_string() : "no outcome");
    ASSERT_TRUE((*ran)->status.success()) << (*ran)->err;
}

// A key pair made by the minisign tool, without a password.
struct KeyPair {
    explicit KeyPair(fs::path dir)
        : dir(std::move(dir))
    {
        // The parameter has been moved from by now, so the member is named through this->dir. -W
        // asks for a key without a password, so the tool does not stop at a prompt.
        minisign({ "-G", "-W", "-f", "-p", (this->dir / "key.pub").string(), "-s", (this->dir / "key.sec").string() });
    }

    // The public key's base64 line, as the build configuration carries it.
    std::string pubkey() const
    {
        std::istringstream lines(read_file(dir / "key.pub"));
        std::string line;
        std::getline(lines, line); // the untrusted comment
        std::getline(lines, line);
        return line;
    }

    // The signature file of `data`, prehashed unless `legacy`.
    std::string sign(std::string const& data, bool legacy = false, std::string const& comment = "gw 1.4.2 for linux-x86_64") const
    {
        auto const file = dir / "release.tar.xz";
        // The stream is a temporary, closed at the end of this statement, so the data is on disk
        // before minisign reads it.
        std::ofstream(file, std::ios::binary) << data;
        // The file names are the same on every call, so a later signature overwrites an earlier
        // one. That does no harm, as the text is returned by value.
        std::vector<std::string> args { "-S", "-s", (dir / "key.sec").string(), "-m", file.string(), "-x",
            (dir / "release.minisig").string(), "-t", comment };
        if (legacy)
            args.push_back("-l");
        minisign(args);
        return read_file(dir / "release.minisig");
    }

    // Only a path: the directory belongs to the test's TempDir, which is declared before the
    // KeyPair and so outlives it.
    fs::path dir;
};

// The signature file's `index`-th line (from 0) replaced.
std::string with_line(std::string const& signature, std::size_t index, std::string const& line)
{
    std::istringstream in(signature);
    std::string out;
    std::string current;
    // Lines are rebuilt with a line feed each, even a last one that had none. An index past the
    // end leaves the content as it was.
    for (std::size_t i = 0; std::getline(in, current); ++i)
        out += (i == index ? line : current) + "\n";
    return out;
}

// The line without its line feed, or an empty string when the index is past the end.
std::string line_of(std::string const& signature, std::size_t index)
{
    std::istringstream in(signature);
    std::string current;
    for (std::size_t i = 0; std::getline(in, current); ++i)
        if (i == index)
            return current;
    return {};
}

// The key id from the public key's comment ("minisign public key 242E2594..."), in sixteen hex
// digits: minisign leaves out leading zeros, which one key in sixteen has.
std::string key_id_of(fs::path const& pub)
{
    std::istringstream lines(read_file(pub));
    std::string comment;
    std::getline(lines, comment);
    auto id = comment.substr(comment.rfind(' ') + 1);
    // The verifier prints two digits for each of the eight bytes, so an id of 15 digits needs one
    // zero in front to match its messages.
    if (id.size() < 16)
        id.insert(0, 16 - id.size(), '0');
    return id;
}

// Covers acceptance of both signature kinds and the refusals from the key parser, the signature
// parser and the check itself, in a single table.
TEST(VerifySignature, ChecksReleaseFilesAgainstTheTrustedKey)
{
    TempDir one_dir;
    TempDir other_dir;
    KeyPair trusted(one_dir.path());
    KeyPair other(other_dir.path());
    std::string const data = "the release archive's bytes\n";
    std::string const label = "https://download.example/gw-1.4.2-linux-x86_64.tar.xz";
    auto const good = trusted.sign(data);
    auto const legacy = trusted.sign(data, true);
    auto const by_other = other.sign(data);
    auto const trusted_id = key_id_of(one_dir.path() / "key.pub");
    auto const other_id = key_id_of(other_dir.path() / "key.pub");

    // The other key's signature carrying the trusted key's id: the ids match, the signature does not.
    auto trusted_sig_bytes = line_of(good, 1);
    auto other_sig_bytes = line_of(by_other, 1);
    // Bytes 2..10 of the decoded line are the key id; in base64 the first 12 characters hold
    // bytes 0..8, so the id is moved over by re-encoding.
    auto swap_key_id = [](std::string const& from, std::string const& into) {
        // Both lines decode to 2 + 8 + 64 = 74 bytes, which fit in 80.
        std::vector<unsigned char> a(80), b(80);
        std::size_t la = 0, lb = 0;
        sodium_base642bin(a.data(), a.size(), from.data(), from.size(), nullptr, &la, nullptr, sodium_base64_VARIANT_ORIGINAL);
        sodium_base642bin(b.data(), b.size(), into.data(), into.size(), nullptr, &lb, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // Only the id is taken from `from`; the algorithm and the signature stay those of `into`.
        std::copy_n(a.begin() + 2, 8, b.begin() + 2);
        // The encoded length counts the terminating zero: 74 bytes make 100 characters, so 101 are
        // reserved, and the resize below drops the zero again.
        std::string out(sodium_base64_ENCODED_LEN(lb, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), b.data(), lb, sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    };
    // The key id is covered by neither signature, so changing it breaks no signature by itself.
    // The first mix passes the id comparison and must fail on the signature; the second must
    // already stop at the id.
    auto const other_with_trusted_id = with_line(by_other, 1, swap_key_id(trusted_sig_bytes, other_sig_bytes));
    auto const good_with_other_id = with_line(good, 1, swap_key_id(other_sig_bytes, trusted_sig_bytes));

    std::string const refusing = " \u2014 refusing";
    // The rows own their strings. An absent signature differs from an empty one: the first is
    // refused before the key is read, the second reaches the parser.
    struct Row {
        char const* name;
        std::string pubkey;
        std::string data;
        std::optional<std::string> signature;
        std::optional<std::string> error; // none: accepted
    };
    // Rows start from a good case and alter what is under test. For the three-line file, the
    // search for a line feed starts before the final one, so it finds the end of line three and
    // the cut keeps just that much. "RWQAAAAA" is eight base64 characters without padding, hence 6
    // bytes.
    std::vector<Row> const rows {
        { "good, prehashed", trusted.pubkey(), data, good, std::nullopt },
        { "good, legacy", trusted.pubkey(), data, legacy, std::nullopt },
        { "good, key with surrounding white space", "  " + trusted.pubkey() + "\n", data, good, std::nullopt },
        { "good, CRLF line ends", trusted.pubkey(), data, with_line(good, 0, line_of(good, 0) + "\r"), std::nullopt },
        { "signed by another key", trusted.pubkey(), data, by_other,
            "signature check failed for " + label + ": it was made with key " + other_id + ", not with this build's key "
                + trusted_id + refusing },
        { "another key's signature under the trusted key id", trusted.pubkey(), data, other_with_trusted_id,
            "signature check failed for " + label + ": the signature does not match the file" + refusing },
        { "a good signature with its key id changed", trusted.pubkey(), data, good_with_other_id,
            "signature check failed for " + label + ": it was made with key " + other_id + ", not with this build's key "
                + trusted_id + refusing },
        { "tampered file", trusted.pubkey(), data + "x", good,
            "signature check failed for " + label + ": the signature does not match the file" + refusing },
        { "tampered file, legacy", trusted.pubkey(), "The release archive's bytes\n", legacy,
            "signature check failed for " + label + ": the signature does not match the file" + refusing },
        { "trusted comment changed", trusted.pubkey(), data, with_line(good, 2, "trusted comment: gw 9.9.9 for linux-x86_64"),
            "signature check failed for " + label + ": the trusted comment does not match its signature" + refusing },
        { "no signature, even with a key that does not parse", "not a key", data, std::nullopt,
            label + " has no signature \u2014 refusing (this app only installs signed gw releases)" },
        { "an empty key", "", data, good, "this build's GW_UPDATE_PUBKEY is not a minisign public key: it is empty" },
        { "a key that is not base64", "RWS*notbase64*", data, good,
            "this build's GW_UPDATE_PUBKEY is not a minisign public key: it is not base64" },
        { "a key of the wrong length", "RWQAAAAA", data, good,
            "this build's GW_UPDATE_PUBKEY is not a minisign public key: it holds 6 bytes instead of 42" },
        { "a signature file of three lines", trusted.pubkey(), data, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
            "the signature for " + label + " is not a minisign signature: it does not have the four lines of a signature file" },
        { "a signature line that is not base64", trusted.pubkey(), data, with_line(good, 1, "%%%"),
            "the signature for " + label + " is not a minisign signature: its signature line is not base64" },
        { "no trusted comment", trusted.pubkey(), data, with_line(good, 2, "comment: gw"),
            "the signature for " + label + " is not a minisign signature: its third line is not a trusted comment" },
        { "an empty signature file", trusted.pubkey(), data, std::string(),
            "the signature for " + label + " is not a minisign signature: it does not have the four lines of a signature file" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The view points into the row's own string, which lives through the call.
        auto checked = bundled_gw::verify_signature_with(row.pubkey, label, row.data,
            row.signature ? std::optional<std::string_view>(*row.signature) : std::nullopt);
        // The error may be read only when there is one, so an unexpected acceptance gets its own
        // branch before the texts are compared.
        if (!row.error)
            EXPECT_TRUE(checked) << checked.error();
        else if (checked)
            ADD_FAILURE() << "accepted";
        else
            EXPECT_EQ(checked.error(), *row.error);
    }
}

// Checks that verify_signature uses the configured key, whichever way the build was configured.
TEST(VerifySignature, TheBuildsKeyIsTheOneUsed)
{
    TempDir dir;
    KeyPair pair(dir.path());
    auto const signature = pair.sign("bytes");
    auto checked = bundled_gw::verify_signature("gw.tar.xz", "bytes", signature);
    // An empty key is refused while it is parsed, before the signature is looked at.
    if (bundled_gw::update_pubkey().empty()) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "this build's GW_UPDATE_PUBKEY is not a minisign public key: it is empty");
    } else {
        // A build with a real key never trusts a key made just now.
        ASSERT_FALSE(checked);
        // Ids are compared before signatures, so a foreign key is reported by its id. Only the
        // start is compared, as the ids differ from run to run. A configured key that does not
        // parse fails here, since its message starts differently.
        EXPECT_TRUE(checked.error().starts_with("signature check failed for gw.tar.xz: it was made with key ")) << checked.error();
    }
}

}

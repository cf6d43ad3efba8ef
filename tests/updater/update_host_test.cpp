// The app's own update through the real updater plugin against a stand-in download host: HTTPS on
// 127.0.0.1 with a certificate made for the test and trusted through the updater's own setting,
// builds signed with minisign keys made for the test.

#include "support.hpp"

#include "bundled_gw/bundled_gw.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_program;

// Upper bound for each helper program and each wait for a plugin's answer, so a hang becomes a
// test failure instead of a stuck run.
constexpr auto LIMIT = 120s;
// The file name used for the installed program, its entry in the archive and the final directory
// listing. It differs from the name the program prints, which is Kestrane.
constexpr char PROGRAM[] = "vozozor_gateway_app";

// Reads in binary mode, since it loads the gzip archive as well as key and signature texts. A file
// that can't be opened gives an empty string, not an error.
std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(fs::path const& path, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The scripts must be closed before they are run, because Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string base64(std::string_view bytes)
{
    // sodium's length counts the closing NUL, which the resize below drops. Three input bytes give
    // a length of 5, and 4 characters remain.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Returns void because ASSERT_EQ can only be used in a function without a return value. The
// program's own output goes into the failure message.
void must_run(std::vector<std::string> argv)
{
    auto result = run_program(argv, {}, LIMIT);
    ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err << result.out;
}

// A program that prints the version it was built as, like `PROGRAM --version` would.
std::string program_text(std::string_view name, std::string_view version)
{
    // For "gw" and "0.2.0" the script prints "gw 0.2.0" and a newline. It ignores its arguments,
    // so it prints the same with or without --version.
    return "#!/bin/sh\necho " + std::string(name) + " " + std::string(version) + "\n";
}

// A minisign key pair without a password.
struct Key {
    fs::path pub, sec;
};

Key make_key(fs::path const& dir, std::string const& name)
{
    Key key {dir / (name + ".pub"), dir / (name + ".key")};
    must_run({"minisign", "-G", "-W", "-p", key.pub.string(), "-s", key.sec.string()});
    return key;
}

// Returns the whole text of the signature file, not just the signature's bytes; manifest() encodes
// that text in base64.
std::string sign(Key const& key, fs::path const& file)
{
    // The path depends only on the signed file, so signing one file with two keys reuses it. Each
    // result is read into memory before the next call removes it.
    auto sig = fs::path(file.string() + ".minisig");
    fs::remove(sig);
    must_run({"minisign", "-S", "-s", key.sec.string(), "-m", file.string(), "-x", sig.string(), "-t", "kestrane build"});
    return read(sig);
}

// The download host: the manifest at /app/latest.json and build archives under /builds/.
class DownloadHost {
public:
    // Registers both routes before the thread starts. The handlers run on the server's threads, so
    // they take the mutex before touching the fields that serve() replaces.
    DownloadHost(fs::path const& cert, fs::path const& key)
        : m_server(cert.c_str(), key.c_str())
    {
        m_server.Get("/app/latest.json", [this](httplib::Request const&, httplib::Response& res) {
            std::scoped_lock lock(m_mutex);
            ++m_manifest_fetches;
            res.set_content(m_manifest, "application/json");
        });
        m_server.Get(R"(/builds/(.+))", [this](httplib::Request const& req, httplib::Response& res) {
            std::scoped_lock lock(m_mutex);
            // The captured part is the path after /builds/, so a request for
            // /builds/kestrane.tar.gz looks up "kestrane.tar.gz".
            auto it = m_files.find(req.matches[1]);
            if (it == m_files.end()) {
                res.status = 404;
                return;
            }
            // A copy, because the content provider below runs after this handler has returned and
            // released the lock, when serve() may already have replaced the map.
            auto bytes = it->second;
            if (!m_truncate) {
                res.set_content(bytes, "application/gzip");
                return;
            }
            // Announces the whole file, sends half and ends the connection.
            res.set_content_provider(bytes.size(), "application/gzip",
                [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                    // Returning false after the first half tells httplib to give up on the
                    // response. The client has been promised bytes.size() bytes and receives half
                    // of them.
                    if (offset == 0)
                        sink.write(bytes.data(), bytes.size() / 2);
                    return false;
                });
        });
        // The system picks a free port. It is stored before the thread starts, and the manifests
        // and settings built from base() depend on it.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Bound already, so connections queue; waiting lets stop() find the loop running.
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }

    ~DownloadHost()
    {
        // stop() makes listen_after_bind() return, which lets the join finish. Joining here,
        // before the members are destroyed, keeps handlers from using a dead mutex or map, and
        // destroying a thread that is still joinable would end the process.
        m_server.stop();
        m_thread.join();
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port); }

    // Swaps the manifest, the files and the truncation flag under one lock, so a request never
    // sees a mix of two setups. Leaving out the files makes each build request answer 404.
    void serve(std::string manifest, std::map<std::string, std::string> files = {}, bool truncate = false)
    {
        std::scoped_lock lock(m_mutex);
        m_manifest = std::move(manifest);
        m_files = std::move(files);
        m_truncate = truncate;
    }

    int manifest_fetches() const
    {
        std::scoped_lock lock(m_mutex);
        return m_manifest_fetches;
    }

private:
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
    // Mutable so that the const manifest_fetches() can lock it.
    mutable std::mutex m_mutex;
    std::string m_manifest;
    std::map<std::string, std::string> m_files;
    bool m_truncate = false;
    // Counts manifest requests that reached the handler; a client that gives up during the TLS
    // handshake is not counted.
    int m_manifest_fetches = 0;
};

// Status 0 is what call() returns on a timeout, and it matches none of the statuses the tests
// expect.
struct Answer {
    int status = 0;
    nlohmann::json body;
};

// Calls one plugin command and waits for its answer.
Answer call(shell::Plugin& plugin, std::string_view command, nlohmann::json args = nlohmann::json::object())
{
    // Shared with the reply callback, so an answer that comes after the timeout still finds a live
    // promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    shell::Call call {.payload = std::move(args), .reply = shell::Reply::capture([promise](int status, std::string body) {
        promise->set_value({status, nlohmann::json::parse(body)});
    })};
    // handle() must report that the plugin knows the command; the result itself comes through the
    // reply, possibly from another thread.
    EXPECT_TRUE(plugin.handle(command, std::move(call)));
    if (answered.wait_for(LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer";
        return {};
    }
    return answered.get();
}

class UpdateHostTest : public testing::Test {
protected:
    // The order matters: the certificate must exist before the host starts, and the host's port
    // and the release key must exist before the settings are filled in.
    void SetUp() override
    {
        // sodium_init() returns 0 the first time and 1 when it has already run, as it has for
        // later tests in the same process. Only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        // mkdtemp writes the chosen name over the X's, so it needs a modifiable string.
        std::string pattern = (fs::temp_directory_path() / "update-host-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
        auto cert = m_dir / "host.pem";
        auto cert_key = m_dir / "host.key";
        // The client connects to an IP address, so the certificate must carry it as an IP entry in
        // subjectAltName. Being self-signed, the same file also serves as the CA file in the
        // settings.
        must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", cert_key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1"});
        m_host = std::make_unique<DownloadHost>(cert, cert_key);
        m_key = make_key(m_dir, "release");
        m_other_key = make_key(m_dir, "other");

        // What is installed now.
        m_app = m_dir / "app";
        fs::create_directory(m_app);
        write(m_app / PROGRAM, program_text("Kestrane", "0.1.1"), fs::perms::owner_all);
        write(m_app / "gw", program_text("gw", "0.1.1"), fs::perms::owner_all);

        // The newer build, as the release would pack it.
        auto staging = m_dir / "staging";
        fs::create_directory(staging);
        write(staging / PROGRAM, program_text("Kestrane", "0.2.0"), fs::perms::owner_all);
        write(staging / "gw", program_text("gw", "0.2.0"), fs::perms::owner_all);
        m_build_file = m_dir / "kestrane-0.2.0.tar.gz";
        // With -C the entries are stored by bare name at the archive's root, without the staging
        // directory in front.
        must_run({"tar", "-czf", m_build_file.string(), "-C", staging.string(), PROGRAM, "gw"});
        m_build = read(m_build_file);

        // The public key is the whole .pub file in base64, the same wrapping the manifest uses for
        // signatures. Tests change single fields before they build a plugin from these settings.
        m_settings = {
            .endpoints = {m_host->base() + updater::MANIFEST_PATH},
            .pubkey = base64(read(m_key.pub)),
            .current_version = "0.1.1",
            .platform = updater::this_platform(),
            .program = m_app / PROGRAM,
            .ca_file = cert.string(),
        };
    }

    // Stops the server before its directory is removed. The error_code overload keeps a failed
    // cleanup from throwing.
    void TearDown() override
    {
        m_host.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string manifest(std::string const& version, std::string const& signature, std::string const& platform)
    {
        // nlohmann::json turns a list of pairs that start with a string into an object, so the
        // extra braces around the platform make an object with that one key. The URL is the same
        // for each manifest; only version, signature and platform vary.
        return nlohmann::json {
            {"version", version},
            {"notes", "Faster start-up"},
            {"pub_date", "2026-12-10T09:00:00Z"},
            {"platforms",
                {{platform, {{"url", m_host->base() + "/builds/kestrane.tar.gz"}, {"signature", base64(signature)}}}}},
        }
            .dump();
    }

    // Runs the installed file instead of reading it, so the check also covers the executable
    // permission. The result keeps the newline that echo adds.
    std::string installed_version(std::string const& name)
    {
        auto result = run_program({(m_app / name).string()}, {}, LIMIT);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out;
    }

    fs::path m_dir, m_app, m_build_file;
    std::unique_ptr<DownloadHost> m_host;
    Key m_key, m_other_key;
    std::string m_build;
    updater::Settings m_settings;
};

// Follows one update from offer to install through the resource id that check returns. The updater
// and the resources plugin are built on the same handles, which is how closing the id in one makes
// the other refuse it.
TEST_F(UpdateHostTest, ANewerSignedBuildIsInstalledAndTheRestartedProgramReportsIt)
{
    m_host->serve(manifest("0.2.0", sign(m_key, m_build_file), updater::this_platform()), {{"kestrane.tar.gz", m_build}});
    auto handles = updater::make_handles();
    auto plugin = updater::plugin(handles, m_settings);
    auto resources = updater::resources_plugin(handles);

    auto offer = call(*plugin, "check");
    ASSERT_EQ(offer.status, 200) << offer.body;
    ASSERT_TRUE(offer.body.is_object()) << offer.body;
    EXPECT_EQ(offer.body["version"], "0.2.0");
    EXPECT_EQ(offer.body["currentVersion"], "0.1.1");
    EXPECT_EQ(offer.body["date"], "2026-12-10T09:00:00Z");
    EXPECT_EQ(offer.body["body"], "Faster start-up");
    ASSERT_TRUE(offer.body["rid"].is_number_unsigned());
    auto rid = offer.body["rid"];

    // The id from the offer is all that is passed: the update itself is kept behind the handles
    // between the two calls.
    auto installed = call(*plugin, "download_and_install", {{"rid", rid}});
    ASSERT_EQ(installed.status, 200) << installed.body;
    EXPECT_EQ(installed_version(PROGRAM), "Kestrane 0.2.0\n");
    EXPECT_EQ(installed_version("gw"), "gw 0.2.0\n");
    // The program's own reader of its sidecar's version sees the new gw.
    EXPECT_EQ(bundled_gw::read_version(m_app / "gw"), "0.2.0");

    // Once closed, the id is unknown to the updater, so the install after it gets a 400 that names
    // the id.
    EXPECT_EQ(call(*resources, "close", {{"rid", rid}}).status, 200);
    auto again = call(*plugin, "install", {{"rid", rid}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "There is no update with the resource id " + rid.dump() + "; check for updates again.");

    // Running the new version, the same manifest offers nothing.
    m_settings.current_version = "0.2.0";
    // A second plugin is built because the first was made with version 0.1.1. A JSON null with
    // status 200 means there is nothing to offer.
    auto newer = updater::plugin(handles, m_settings);
    auto none = call(*newer, "check");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, nullptr);
}

// Each row spoils one thing about an otherwise good update. All rows share one installed
// directory, which must still hold the 0.1.1 programs after each of them.
TEST_F(UpdateHostTest, RefusedUpdatesChangeNothing)
{
    auto other = m_dir / "other.tar.gz";
    write(other, "not the build");
    auto bad_signature = sign(m_key, other);
    // Signs the real build, so only the key is wrong, whereas the signature above has the right
    // key and the wrong file.
    auto by_other_key = sign(m_other_key, m_build_file);
    auto good = sign(m_key, m_build_file);
    auto build_url = m_host->base() + "/builds/kestrane.tar.gz";

    struct Row {
        char const* name;
        std::string manifest;
        bool truncate = false;
        // The check's error, or nothing when the check offers no update (and no download is tried).
        std::optional<std::string> check_error;
        // How the download's refusal begins and a part of it, when the check offers the update.
        std::string download_error_start = {};
        std::string download_error_part = {};
    };
    // With 0.1.1 installed, 0.1.0 is older and 0.1.1 is equal, so neither is offered. 0.2.0 is
    // offered, and its rows fail later, at the download, except the one whose manifest lists only
    // another platform, which fails at the check.
    Row const rows[] = {
        {.name = "a signature of another file",
            .manifest = manifest("0.2.0", bad_signature, updater::this_platform()),
            .download_error_start = "signature check failed for " + build_url + ":",
            .download_error_part = "the signature does not match the file"},
        {.name = "a signature by another key",
            .manifest = manifest("0.2.0", by_other_key, updater::this_platform()),
            .download_error_start = "signature check failed for " + build_url + ":",
            .download_error_part = "not with this build's key"},
        {.name = "a truncated download",
            .manifest = manifest("0.2.0", good, updater::this_platform()),
            .truncate = true,
            .download_error_start = "The update could not be fetched from " + build_url + ": "},
        {.name = "a downgrade", .manifest = manifest("0.1.0", good, updater::this_platform())},
        {.name = "the same version", .manifest = manifest("0.1.1", good, updater::this_platform())},
        {.name = "no build for this platform",
            .manifest = manifest("0.2.0", good, "plan9-mips"),
            .check_error = "Version 0.2.0 is offered, but not for this computer (" + updater::this_platform() + ")."},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        m_host->serve(row.manifest, {{"kestrane.tar.gz", m_build}}, row.truncate);
        auto handles = updater::make_handles();
        auto plugin = updater::plugin(handles, m_settings);
        auto offer = call(*plugin, "check");
        // The row's fields choose the path: an expected check error, no offer at all, or an offer
        // whose download must be refused.
        if (row.check_error) {
            EXPECT_EQ(offer.status, 400);
            EXPECT_EQ(offer.body, *row.check_error);
        } else if (row.download_error_start.empty()) {
            EXPECT_EQ(offer.status, 200);
            EXPECT_EQ(offer.body, nullptr);
        } else {
            ASSERT_EQ(offer.status, 200) << offer.body;
            ASSERT_TRUE(offer.body.is_object()) << offer.body;
            auto done = call(*plugin, "download_and_install", {{"rid", offer.body["rid"]}});
            EXPECT_EQ(done.status, 400);
            ASSERT_TRUE(done.body.is_string()) << done.body;
            auto text = done.body.get<std::string>();
            EXPECT_TRUE(text.starts_with(row.download_error_start)) << text;
            EXPECT_NE(text.find(row.download_error_part), std::string::npos) << text;
        }
        EXPECT_EQ(installed_version(PROGRAM), "Kestrane 0.1.1\n");
        EXPECT_EQ(installed_version("gw"), "gw 0.1.1\n");
        // Exactly these two names may remain, so a leftover download or backup beside the programs
        // fails the row. Directory order is unspecified, hence the sort.
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_app))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string> {"gw", PROGRAM}));
    }
}

TEST_F(UpdateHostTest, TheHostIsTrustedOnlyThroughTheUpdatersOwnCertificateSetting)
{
    m_host->serve(manifest("0.2.0", sign(m_key, m_build_file), updater::this_platform()), {{"kestrane.tar.gz", m_build}});
    // Without this setting nothing vouches for the self-signed certificate, so the TLS handshake
    // fails before any request is sent. That is why the fetch count below stays 0.
    m_settings.ca_file.clear();
    auto plugin = updater::plugin(updater::make_handles(), m_settings);
    auto offer = call(*plugin, "check");
    EXPECT_EQ(offer.status, 400);
    ASSERT_TRUE(offer.body.is_string());
    EXPECT_TRUE(offer.body.get<std::string>().starts_with("The update manifest could not be fetched from " + m_host->base()
        + "/app/latest.json: the server's certificate is not trusted"))
        << offer.body;
    EXPECT_EQ(m_host->manifest_fetches(), 0);
}

TEST_F(UpdateHostTest, ABuildWithoutAKeyRefusesEveryCommand)
{
    m_host->serve(manifest("0.2.0", sign(m_key, m_build_file), updater::this_platform()), {{"kestrane.tar.gz", m_build}});
    m_settings.pubkey = "";
    auto plugin = updater::plugin(updater::make_handles(), m_settings);
    for (auto command : {"check", "download", "install", "download_and_install"}) {
        SCOPED_TRACE(command);
        // No check has handed out an id here, yet the answer must be the general refusal and not
        // the one about an unknown resource id.
        auto answer = call(*plugin, command, {{"rid", 1}});
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, updater::NOT_AVAILABLE);
    }
    // The refusal comes before the network is used for a manifest: even check never asked the host
    // for one.
    EXPECT_EQ(m_host->manifest_fetches(), 0);
}

}

/*
 * Checks the updater step by step: version order, allowed addresses, the public key, the manifest,
 * unpacking the archive and installing the two programs. Tables of rows run under SCOPED_TRACE, so
 * a failure names its row. Many error sentences are compared word for word, so rewording one in
 * the updater breaks a test here. The archive and install tests rest on the helpers at the top,
 * which give them a folder that removes itself, whole-file reads and writes, and archives packed
 * by tar.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text. Binary mode keeps the bytes of an archive unchanged.
std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text has reached the file before the caller runs tar or the install on it.
void write(fs::path const& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X's, so it needs a buffer it may change and
        // not the path's own text.
        std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        // One install test takes the write permission off its folder, and an ordinary user could
        // not delete the entries until it is added back. The error_code overloads keep the
        // destructor from throwing.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path, ignored);
    }
};

// A gzip-compressed tar archive of `files` (name, text), made by the system's tar as a release
// build would be.
std::string archive(std::vector<std::pair<std::string, std::string>> const& files)
{
    TempDir dir;
    std::string names;
    for (auto const& [name, text] : files) {
        write(dir.path / name, text);
        // The names go into a shell command unquoted, so they must hold no spaces or shell
        // characters. A single file "gw" in folder D gives "tar -czf D/out.tar.gz -C D gw"; the
        // output lies in the same folder but is not named, so it is not packed into itself.
        names += " " + name;
    }
    auto out = dir.path / "out.tar.gz";
    auto command = "tar -czf " + out.string() + " -C " + dir.path.string() + names;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The bytes are read into the result before `dir` is destroyed and takes the archive with it.
    return read(out);
}

TEST(UpdaterVersionTest, NewerOlderAndEqualFollowSemanticVersionPrecedence)
{
    struct Row {
        char const* a;
        char const* b;
        int order;
    };
    // `order` is the sign of a against b. Parts count as numbers, so 0.10.0 is above 0.9.0 and
    // beta.2 below beta.11, where comparing text would say the opposite. A numeric pre-release
    // part ranks below a word, a longer pre-release above its own prefix, and build metadata does
    // not count.
    Row const rows[] = {
        {"0.1.1", "0.1.1", 0},
        {"0.1.2", "0.1.1", 1},
        {"0.2.0", "0.1.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.10.0", "0.9.0", 1},
        {"0.2.0-beta.1", "0.2.0", -1},
        {"0.2.0-alpha", "0.2.0-beta", -1},
        {"0.2.0-beta.2", "0.2.0-beta.11", -1},
        {"0.2.0-1", "0.2.0-alpha", -1},
        {"0.2.0-beta", "0.2.0-beta.1", -1},
        {"0.2.0+build.7", "0.2.0", 0},
        {"v0.2.0", "0.2.0", 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        auto a = updater::parse_version(row.a);
        auto b = updater::parse_version(row.b);
        // Both must have parsed before they are dereferenced below; a row that does not parse ends
        // the whole test.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(updater::compare(*a, *b), row.order);
        // The swapped call must give the exact opposite, so compare has to return -1, 0 or 1 and
        // not just some negative or positive number.
        EXPECT_EQ(updater::compare(*b, *a), -row.order);
    }
    // Too few or too many parts, an empty part, a letter where a number belongs, and leading
    // zeros, which are refused in the core (01.2.3) as well as in a numeric pre-release
    // (1.2.3-01).
    for (auto text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(updater::parse_version(text));
    }
}

TEST(UpdaterUrlTest, HttpsAnywhereAndHttpOnlyToThisComputer)
{
    struct Row {
        char const* url;
        bool allowed;
    };
    // The lookalike hosts matter most: 127.0.0.1.example and localhost.example begin like a local
    // name but belong to someone else, so the host must be matched whole and not by its beginning.
    // A user name before the host is refused even over https.
    Row const rows[] = {
        {"https://download.example/app/latest.json", true},
        {"http://127.0.0.1:8080/app/latest.json", true},
        {"http://localhost/app/latest.json", true},
        {"http://[::1]:9/app/latest.json", true},
        {"http://download.example/app/latest.json", false},
        {"http://127.0.0.1.example/x", false},
        {"http://localhost.example:80/x", false},
        {"https://user@download.example/x", false},
        {"file:///etc/passwd", false},
        {"ftp://download.example/x", false},
        {"download.example/app", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(updater::check_url(row.url).has_value(), row.allowed);
    }
}

TEST(UpdaterKeyTest, TheKeyFileInBase64OrItsKeyLineGiveTheKeyLine)
{
    constexpr char line[] = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    std::string file = std::string("untrusted comment: minisign public key 39620F1842B4E81F\n") + line + "\n";
    // base64 of the file above, as `base64 -w0 key.pub` prints it.
    constexpr char file_base64[] = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzk2MjBGMTg0MkI0RTgxRgpSV1FmNkxSQ0dB"
                                   "OWk1M21sWWVjTzRJelQ1MVRHUHB2V3VjTlNDaDFDQk0wUVRhTG43M1k3R0ZPMwo=";
    EXPECT_EQ(updater::public_key_line(file_base64), line);
    // A bare key line is accepted as well, and the blank and line break that pasting may leave
    // around it are trimmed.
    EXPECT_EQ(updater::public_key_line(std::string(" ") + line + "\n"), line);
    // Comparing with an unexpected value checks both that the call failed and what it said.
    EXPECT_EQ(updater::public_key_line(""), std::unexpected(std::string("no update key is built in")));
    // The placeholder a build carried before it had a real key is no key at all.
    EXPECT_FALSE(updater::public_key_line("Xq7LmZ2pVt9Rk4WbNc8Hs3Jd6Fg1Ye5Ua0Oi2Pl7Mk9Qz4Rx8Sw3Tv6Uc1Vb5Wn0Xm2Yl7Zk9Aj4Bh8Cg3D"
                                          "f6Ee1Fd5Gc0Hb2Ia7Jz9Ky4Lx8Mw3Nv6Ou1Pt5Qs0Rr2Sq7Tp9Uo4Vn8Wm3Xl6Yk1Zj5A"));
}

TEST(UpdaterManifestTest, OffersANewerBuildForThisPlatformOnly)
{
    constexpr char signature[] = "untrusted comment: signature\nRUQ=\ntrusted comment: t\nAA==\n";
    auto manifest = [&](std::string version, nlohmann::json platforms) {
        // The JSON library reads a braced list of pairs that each start with a string as an
        // object, which is why the nested braces here and in the rows become objects and not
        // arrays.
        return nlohmann::json {{"version", version}, {"notes", "Faster start"}, {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", platforms}}
            .dump();
    };
    nlohmann::json here {{"linux-x86_64", {{"url", "https://dl.example/k-0.2.0.tar.gz"}, {"signature", signature}}}};

    auto offer = updater::read_manifest(manifest("0.2.0", here), "linux-x86_64", "0.1.1");
    // There are two layers: the outer one fails with a sentence, the inner one is empty when there
    // is nothing to offer. The error may be read only when the outer layer failed, hence the
    // choice in the message.
    ASSERT_TRUE(offer && *offer) << (offer ? "" : offer.error());
    EXPECT_EQ((*offer)->version, "0.2.0");
    EXPECT_EQ((*offer)->current_version, "0.1.1");
    EXPECT_EQ((*offer)->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ((*offer)->body, "Faster start");
    EXPECT_EQ((*offer)->url, "https://dl.example/k-0.2.0.tar.gz");
    EXPECT_EQ((*offer)->signature, signature);

    // The signature in base64, as manifests usually carry it, is the same signature file.
    nlohmann::json encoded {{"linux-x86_64",
        {{"url", "https://dl.example/k.tar.gz"},
            {"signature", "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQpSVVE9CnRydXN0ZWQgY29tbWVudDogdApBQT09Cg=="}}}};
    // The manifest says v0.2.0, while the offer must carry the plain 0.2.0.
    auto decoded = updater::read_manifest(manifest("v0.2.0", encoded), "linux-x86_64", "0.1.1");
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ((*decoded)->signature, signature);
    EXPECT_EQ((*decoded)->version, "0.2.0");

    struct Row {
        char const* name;
        std::string text;
        std::expected<bool, std::string> result; // whether something is offered
    };
    // The rows run against an installed 0.1.1. The pre-release 0.1.1-rc.1 ranks below it and is no
    // update. A downgrade with an empty platform list gives "nothing to offer" and no error, so
    // the version has to be judged before the platform is looked up.
    Row const rows[] = {
        {"the same version", manifest("0.1.1", here), false},
        {"a downgrade", manifest("0.1.0", here), false},
        {"a pre-release of this version", manifest("0.1.1-rc.1", here), false},
        {"a downgrade needs no platform", manifest("0.0.9", nlohmann::json::object()), false},
        {"no build for this computer",
            manifest("0.2.0", {{"darwin-aarch64", {{"url", "https://dl.example/m"}, {"signature", signature}}}}),
            std::unexpected(std::string("Version 0.2.0 is offered, but not for this computer (linux-x86_64)."))},
        {"a build over plain http", manifest("0.2.0", {{"linux-x86_64", {{"url", "http://dl.example/k"}, {"signature", signature}}}}),
            std::unexpected(std::string("The update address http://dl.example/k is neither https nor on this computer; "
                                        "updates are only fetched over https."))},
        {"no signature", manifest("0.2.0", {{"linux-x86_64", {{"url", "https://dl.example/k"}}}}),
            std::unexpected(std::string("The update manifest is unreadable: its entry for linux-x86_64 has no signature."))},
        {"no version", R"({"platforms":{}})", std::unexpected(std::string("The update manifest is unreadable: it names no version."))},
        {"a version that is none", manifest("latest", here),
            std::unexpected(std::string("The update manifest is unreadable: \"latest\" is not a version."))},
        {"a key given twice", R"({"version":"0.2.0","version":"0.0.1","platforms":{}})",
            std::unexpected(std::string("The update manifest is unreadable: duplicate key \"version\"."))},
        {"not JSON", "<html>", std::unexpected(std::string(""))},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = updater::read_manifest(row.text, "linux-x86_64", "0.1.1");
        if (!row.result) {
            ASSERT_FALSE(got);
            // A row with an empty error text leaves the end of the message open and checks only
            // its beginning.
            if (!row.result.error().empty())
                EXPECT_EQ(got.error(), row.result.error());
            else
                EXPECT_TRUE(got.error().starts_with("The update manifest is unreadable: ")) << got.error();
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->has_value(), *row.result);
    }
}

TEST(UpdaterUnpackTest, TakesTheProgramAndItsGwOutOfTheArchive)
{
    // The bound of 1 << 20 is 1048576 bytes of unpacked data. The README is an extra entry that
    // must not disturb the result.
    auto build = updater::unpack(archive({{"kestrane", "new program"}, {"gw", "new gw"}, {"README", "notes"}}), "kestrane", 1 << 20);
    ASSERT_TRUE(build) << build.error();
    EXPECT_EQ(build->program, "new program");
    EXPECT_EQ(build->gw, "new gw");

    struct Row {
        char const* name;
        std::string archive;
        std::string error;
    };
    auto whole = archive({{"kestrane", std::string(4000, 'p')}, {"gw", "g"}});
    // The cut archive keeps its gzip header but ends halfway through the stream. In the last row 3
    // << 20 equal letters, 3145728 bytes, pack into a small archive, so only the unpacked size can
    // reveal that it is over the bound.
    Row const rows[] = {
        {"no gw", archive({{"kestrane", "p"}}), "it holds no gw"},
        {"no program", archive({{"gw", "g"}}), "it holds no kestrane"},
        {"cut short", whole.substr(0, whole.size() / 2), "it is not a complete gzip file"},
        {"not gzip", "plain text", "it is not a complete gzip file"},
        {"more than the bound", archive({{"kestrane", std::string(3 << 20, 'p')}, {"gw", "g"}}), "it unpacks to more than 1048576 bytes"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(updater::unpack(row.archive, "kestrane", 1 << 20), std::unexpected(row.error));
    }
}

TEST(UpdaterInstallTest, ReplacesTheProgramAndItsGwTogether)
{
    TempDir dir;
    auto program = dir.path / "kestrane";
    write(program, "old program");
    write(dir.path / "gw", "old gw");
    ASSERT_TRUE(updater::install(program, {.version = "0.2.0", .program = "new program", .gw = "new gw"}));
    EXPECT_EQ(read(program), "new program");
    EXPECT_EQ(read(dir.path / "gw"), "new gw");
    // The files written above had no execute permission, so passing here shows that the install
    // sets it on the new ones.
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_EQ(::access((dir.path / "gw").c_str(), X_OK), 0);
    // Nothing of the step is left behind.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string> {"gw", "kestrane"}));
}

TEST(UpdaterInstallTest, AProgramThatCannotBeReplacedLeavesTheOldGwInPlace)
{
    TempDir dir;
    // A folder where the program should be: the gw is replaced first, then the program fails.
    auto program = dir.path / "kestrane";
    // A file cannot be renamed over a folder, and the file inside also keeps the folder from being
    // removed as an empty one.
    fs::create_directory(program);
    write(program / "inside", "x");
    write(dir.path / "gw", "old gw");
    auto done = updater::install(program, {.version = "0.2.0", .program = "new program", .gw = "new gw"});
    ASSERT_FALSE(done);
    // Only the beginning and end of the sentence are pinned; the reason in between is left open.
    EXPECT_TRUE(done.error().starts_with("The update could not be installed in " + dir.path.string() + " (replacing the program: "))
        << done.error();
    EXPECT_TRUE(done.error().ends_with("; the app is unchanged.")) << done.error();
    // As the gw is replaced before the program fails, finding the old text here means the first
    // step was undone.
    EXPECT_EQ(read(dir.path / "gw"), "old gw");
    EXPECT_TRUE(fs::is_directory(program));
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string> {"gw", "kestrane"}));
}

TEST(UpdaterInstallTest, AFolderTheUserMayNotWriteToIsLeftAloneWithASentence)
{
    TempDir dir;
    auto program = dir.path / "kestrane";
    write(program, "old program");
    write(dir.path / "gw", "old gw");
    // The install runs as a user without rights to the folder: another user than its owner when
    // the test runs as root, the owner of a folder without write permission otherwise.
    ::chmod(dir.path.c_str(), 0555);
    // The child has its own copy of memory after the fork, so what the install said comes back to
    // the parent through this pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group is changed first, because once the user is no longer root the process may not
        // change its group. Exit code 2 tells a failure to give up root apart from a result of the
        // install.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        auto done = updater::install(program, {.version = "0.2.0", .program = "new program", .gw = "new gw"});
        std::string text = done ? std::string("installed") : done.error();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    // read returns 0 only when no write end is open any more, which is why the parent closes its
    // own copy before this loop; otherwise it would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed or could not change its user ends the test here, before its text is
    // compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, "The update cannot be installed: you may not change the files in " + dir.path.string()
            + ". Install the new version the way this one was installed (with the package manager, or as the owner of "
              "that folder).");
    EXPECT_EQ(read(program), "old program");
    EXPECT_EQ(read(dir.path / "gw"), "old gw");
}

}

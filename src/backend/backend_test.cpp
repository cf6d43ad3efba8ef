/*
 * Pins down how settings are normalised, read, written and chosen, including the exact wording of
 * messages and the exact bytes of the saved file. The normalising and host tests work on plain
 * text, while the file tests write to a temporary directory. The last test runs resolve_all under
 * different environment variables and uses the captured log to tell candidates skipped silently
 * from those reported.
 */
#include "backend/backend.hpp"

#include "hosts/testing/files.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::file_mode;
using hosts::testing::LogCapture;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::write_file;
using platform::unix::testing::ScopedEnv;

// Each row compares a whole std::expected, so a wrong message fails just as a wrong value does.
TEST(BackendNormalize, GivesTheNormalFormOrTheExactMessage)
{
    struct Row {
        char const* name;
        char const* text;
        std::expected<std::string, std::string> want;
    };
    // The rows reach different stages of the check. Port 99999 has five digits and gets past the
    // length test, so it is the 65535 ceiling that refuses it. The name with an underscore parses
    // as a URL and fails only at the final character check.
    Row const rows[] = {
        {"upper case, default port, slash", "  HTTPS://Example.COM:443/ ", "https://example.com"},
        {"other port stays", "https://example.com:8443", "https://example.com:8443"},
        {"http on localhost", "http://localhost:3000", "http://localhost:3000"},
        {"http on 127.0.0.1", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http on [::1]", "http://[::1]:9000", "http://[::1]:9000"},
        {"http default port dropped", "http://localhost:80", "http://localhost"},
        {"not a url", "example.com", std::unexpected("Site URL is not a URL: example.com")},
        {"bad port", "https://example.com:99999", std::unexpected("Site URL is not a URL: https://example.com:99999")},
        {"http elsewhere", "http://example.com", std::unexpected("Site URL must use https (http only for localhost)")},
        {"other scheme", "ftp://example.com", std::unexpected("Site URL must be an https URL")},
        {"user name", "https://me@example.com", std::unexpected("Site URL needs a host and no user name")},
        {"user and password", "https://me:pw@example.com", std::unexpected("Site URL needs a host and no user name")},
        {"path", "https://example.com/app",
            std::unexpected("Site URL must be just the scheme and host, like https://kestrane.example")},
        {"query", "https://example.com/?a=1",
            std::unexpected("Site URL must be just the scheme and host, like https://kestrane.example")},
        {"fragment", "https://example.com#top",
            std::unexpected("Site URL must be just the scheme and host, like https://kestrane.example")},
        {"underscore", "https://my_host.example.com", std::unexpected("Site URL has characters a host name cannot")},
    };
    for (auto const& row : rows) {
        // Adds the row's name to a failure message, since the assertion line is the same for the
        // whole table.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(backend::normalize("Site URL", row.text), row.want);
    }
}

TEST(BackendNormalize, ListsDropRepeatsAndNameTheBadPiece)
{
    // Four pieces go in and two come out: the third repeats the second, and the fourth equals the
    // first only once its case and trailing slash are normalised.
    EXPECT_EQ(backend::normalize_list("Relay URL", " https://a.example , https://b.example,\thttps://b.example, https://A.example/"),
        "https://a.example,https://b.example");
    EXPECT_EQ(backend::normalize_list("Relay URL", " , \n,, "), std::unexpected(std::string("Relay URL is empty")));
    // The space separates two relays. The first is fine, but the second makes the whole list fail.
    EXPECT_EQ(backend::normalize_list("Relay URL", "https://a.example http://b.example"),
        std::unexpected(std::string("Relay URL must use https (http only for localhost)")));
    // A carriage return is no separator.
    EXPECT_EQ(backend::split_list("a\rb,c"), (std::vector<std::string> {"a\rb", "c"}));
}

TEST(BackendHostOf, KeepsThePort)
{
    EXPECT_EQ(backend::host_of("https://example.com:8443/x/y"), "example.com:8443");
    EXPECT_EQ(backend::host_of("example.com/path"), "example.com");
    EXPECT_EQ(backend::host_of(""), "");
}

TEST(BackendFile, ReadsObjectsAndArraysAndRefusesWrongTypes)
{
    // The relay list has entries, so the single relay_url beside it is ignored, and so is the
    // unknown key.
    auto both = backend::parse_file(R"({"relay_urls": ["https://a.example", "https://b.example"], "relay_url": "https://c.example", "extra": 1})");
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(both);
    EXPECT_EQ(both->saved_relays(), "https://a.example,https://b.example");

    auto spaced = backend::parse_file(R"({"relay_url": "https://a.example https://b.example"})");
    ASSERT_TRUE(spaced);
    // parse_file keeps the two addresses as one string with a space in it; it is normalize_list,
    // called through resolve_all, that splits them and joins them with a comma.
    EXPECT_EQ(backend::resolve_all(*spaced).relay_url.value, "https://a.example,https://b.example");

    // The array form goes by position: site, single relay, relay list. Null is accepted in the
    // first two places and means not set.
    auto array = backend::parse_file(R"(["https://s.example", null, []])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->site_origin, "https://s.example");

    struct Row {
        char const* name;
        char const* text;
    };
    // Null is refused for relay_urls although the two string settings allow it. The duplicate key
    // and the trailing text fail in the strict JSON reader, while the bare string is valid JSON
    // and fails because it is neither an object nor an array.
    Row const bad[] = {
        {"relay_urls null", R"({"relay_urls": null})"},
        {"site a number", R"({"site_origin": 5})"},
        {"duplicate key", R"({"site_origin": "a", "site_origin": "b"})"},
        {"trailing text", R"({} x)"},
        {"a string", R"("x")"},
    };
    for (auto const& row : bad) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(backend::parse_file(row.text));
    }
}

TEST(BackendFile, WritesOneOrSeveralRelaysAndRemovesAnEmptyFile)
{
    TempDir dir;
    // The "nested" directory does not exist yet, so the first save also shows that save_file
    // creates it.
    auto const path = dir.path() / "nested" / "backend.json";
    backend::BackendFile file;
    file.set_relays("https://a.example");
    ASSERT_TRUE(backend::save_file(path, file));
    // A single relay is written without a "relay_urls" key, and there is no line break at the end.
    EXPECT_EQ(read_file(path), "{\n  \"relay_url\": \"https://a.example\"\n}");
    EXPECT_EQ(file_mode(path), 0600u);

    file.site_origin = "https://s.example";
    file.set_relays("https://a.example,https://b.example");
    ASSERT_TRUE(backend::save_file(path, file));
    EXPECT_EQ(read_file(path), "{\n  \"site_origin\": \"https://s.example\",\n  \"relay_url\": \"https://a.example\",\n"
                               "  \"relay_urls\": [\n    \"https://a.example\",\n    \"https://b.example\"\n  ]\n}");
    // Loading gives back an equal BackendFile, with relay_url still the first entry of the list.
    EXPECT_EQ(backend::load_file(path), file);

    ASSERT_TRUE(backend::save_file(path, backend::BackendFile {}));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing a file that is not there is no error.
    EXPECT_TRUE(backend::save_file(path, backend::BackendFile {}));
}

TEST(BackendFile, ADamagedFileIsLoggedAndReadsEmpty)
{
    TempDir dir;
    LogCapture log("backend");
    write_file(dir.path() / "backend.json", "{not json");
    EXPECT_EQ(backend::load_file(dir.path() / "backend.json"), backend::BackendFile {});
    EXPECT_EQ(log.matching("backend.json does not parse; using the defaults").size(), 1u);
    // A missing file says nothing.
    EXPECT_EQ(backend::load_file(dir.path() / "none.json"), backend::BackendFile {});
    // The total is still the one line from the damaged file, so loading the missing one added
    // nothing.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(BackendResolve, EnvironmentThenFileThenDefault)
{
    ScopedEnv env;
    LogCapture log("backend");
    backend::BackendFile file;
    file.site_origin = "https://saved.example";
    file.set_relays("https://r.example");

    // Set but blank: the variable must lose to the saved value without a warning.
    env.set(backend::SITE_VARIABLE, "   ");
    env.set(backend::RELAY_VARIABLE, std::nullopt);
    auto saved = backend::resolve_all(file);
    EXPECT_EQ(saved.site_origin, (backend::BackendValue {"https://saved.example", backend::BackendSource::saved, backend::default_site_origin()}));
    EXPECT_EQ(saved.relay_url.source, backend::BackendSource::saved);
    EXPECT_TRUE(log.lines().empty()) << "a blank variable is ignored without a log";

    env.set(backend::SITE_VARIABLE, "not a url");
    EXPECT_EQ(backend::resolve_all(file).site_origin.source, backend::BackendSource::saved);
    // "site URL" appears twice because the log line names the setting and the message from
    // normalize starts with the same label.
    EXPECT_EQ(log.matching("ignoring the site URL err=site URL is not a URL: not a url source=KESTRANE_SITE_ORIGIN").size(), 1u);

    env.set(backend::SITE_VARIABLE, "HTTPS://Env.Example/");
    env.set(backend::RELAY_VARIABLE, "https://e1.example, https://e2.example");
    // Has no colon, so it is no URL at all. The saved values used earlier in this test were valid,
    // which is why the count below is exactly one.
    file.site_origin = "bad";
    auto from_env = backend::resolve_all(file);
    EXPECT_EQ(from_env.site_origin.value, "https://env.example");
    EXPECT_EQ(from_env.site_origin.source, backend::BackendSource::env);
    EXPECT_EQ(from_env.relay_url.value, "https://e1.example,https://e2.example");
    // The bad saved value is logged even though the environment decides.
    EXPECT_EQ(log.matching("source=backend.json").size(), 1u);

    env.set(backend::SITE_VARIABLE, std::nullopt);
    env.set(backend::RELAY_VARIABLE, std::nullopt);
    auto fallback = backend::resolve_all(backend::BackendFile {});
    EXPECT_EQ(fallback.site_origin.source, backend::BackendSource::fallback);
    EXPECT_EQ(fallback.site_origin.value, backend::default_site_origin());
    // Compares the dumped text to fix the order of the keys as well as their values. The source
    // reads "default", not the enumerator's name, and the expected text is built from the default
    // functions so that it follows the build configuration.
    EXPECT_EQ(backend::to_json(fallback).dump(),
        R"({"site_origin":{"value":")" + backend::default_site_origin() + R"(","source":"default","fallback":")"
            + backend::default_site_origin() + R"("},"relay_url":{"value":")" + backend::default_relay_url()
            + R"(","source":"default","fallback":")" + backend::default_relay_url() + R"("}})");
}

}

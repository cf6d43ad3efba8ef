#include "gw_telemetry/gw_telemetry.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using gw_telemetry::LocalNames;

LocalNames const ALICE {.home = "/home/alice", .user = "alice", .host = "buildbox"};
std::string const INSTALL = "5f0c6b9e-2a4d-4c1e-9b7a-3d2f1e0c9b8a";

// The process-wide names and id, set before any test can make the library detect its own.
class ProcessNames : public ::testing::Environment {
public:
    void SetUp() override
    {
        gw_telemetry::LOCAL_NAMES.set(ALICE);
        gw_telemetry::INSTALL_ID.set(INSTALL);
    }
};
auto* const PROCESS_NAMES = ::testing::AddGlobalTestEnvironment(new ProcessNames);

std::string const ELLIPSIS = "\xE2\x80\xA6";

TEST(ScrubWord, FirstMatchingRuleDecides)
{
    struct Row {
        char const* word;
        char const* expected;
    };
    Row const rows[] = {
        {"", ""},
        {"file:///tmp/a", "<url>"},
        {"HTTPS://Site.Example/x", "<url>"},
        {"~", "<path>"},
        {"~/notes", "<path>"},
        {"C:\\x", "<path>"},
        {"a/b", "a/b"},
        {"and/or", "<path>"},
        {"a@b.c", "<email>"},
        {"@b.c", "@b.c"},
        {"a@b", "a@b"},
        {"LANG=C", "LANG=<redacted>"},
        {"API_KEY_2=abc=def", "API_KEY_2=<redacted>"},
        {"lang=c", "lang=c"},
        {"=x", "=x"},
        {"10.0.0.1:8080", "<ip>"},
        {"10.0.0.1.", "<ip>"},
        {"999.1.1.1", "<ip>"},
        {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"printer.local", "<host>"},
        {"nas.lan:", "<host>"},
        {"DB.Internal:5432", "<host>"},
        {"box.kest", "<host>"},
        {"buildbox-2", "<host>"},
        {"BUILDBOX", "<host>"},
        {"malice", "<user>"},
        {"Alice", "<user>"},
        {"TypeError", "TypeError"},
        {"v1.2.3-rc", "v1.2.3-rc"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(gw_telemetry::detail::scrub_word(row.word, ALICE), row.expected);
    }
}

TEST(ScrubText, ReplacesPathsNamesAndAddressesWordByWord)
{
    std::string const nbsp = "\xC2\xA0";
    std::string const ideographic_space = "\xE3\x80\x80";
    struct Row {
        std::string name;
        std::string text;
        std::string expected;
    };
    Row const rows[] = {
        {"a home path", "open /home/alice/notes.txt failed", "open <path> failed"},
        {"the home alone, in brackets", "(see ~)", "(see <path>)"},
        {"the apostrophe separates", "Alice's file", "<user>'s file"},
        {"a quoted path in a node error", "ENOENT: no such file or directory, open '/home/alice/proj/.env'",
            "ENOENT: no such file or directory, open '<path>'"},
        {"the home replaced inside a word", "HOME=/home/alice PATH=/usr/bin", "HOME=<redacted> <path>"},
        {"a LAN URL with a query", "Failed to fetch http://192.168.1.20:1420/api?token=abc",
            "Failed to fetch <url>"},
        {"an address and an e-mail", "connect ECONNREFUSED 10.0.0.5:443 for alice.smith@example.com",
            "connect ECONNREFUSED <ip> for <email>"},
        {"host names with a port and in another case", "ssh Buildbox.lan:22 then buildbox: down",
            "ssh <host> then <host> down"},
        {"unicode white space separates", "a" + nbsp + "/home/alice/x" + ideographic_space + "buildbox",
            "a" + nbsp + "<path>" + ideographic_space + "<host>"},
        {"every bracket separates", "{alice}[buildbox]<10.1.1.1>`printer.local`",
            "{<user>}[<host>]<<ip>>`<host>`"},
        {"nothing to replace", "Cannot read properties of undefined (reading 'x')",
            "Cannot read properties of undefined (reading 'x')"},
        {"a text of exactly 400 characters stays whole", std::string(400, 'a'), std::string(400, 'a')},
        {"a longer text is cut after 400 characters", std::string(500, 'a'), std::string(400, 'a') + ELLIPSIS},
        {"the cut counts characters, not bytes", [] {
             std::string s;
             for (int i = 0; i < 401; ++i)
                 s += "\xC3\xA9";
             return s;
         }(),
            [] {
                std::string s;
                for (int i = 0; i < 400; ++i)
                    s += "\xC3\xA9";
                return s + "\xE2\x80\xA6";
            }()},
        {"the cut comes after the replacements",
            std::string(150, 'x') + " see http://buildbox.lan:8080/a " + std::string(400, 'y'),
            std::string(150, 'x') + " see <url> " + std::string(400 - 161, 'y') + ELLIPSIS},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gw_telemetry::detail::scrub_text(row.text, ALICE), row.expected);
    }
}

TEST(ScrubText, WithoutNamesOnlyTheirRulesAreSkipped)
{
    LocalNames const none;
    EXPECT_EQ(gw_telemetry::detail::scrub_text("alice on buildbox at /tmp/x and 10.0.0.1", none),
        "alice on buildbox at <path> and <ip>");
    // The process's names are the ones set for this binary.
    EXPECT_EQ(gw_telemetry::scrub_text("alice on buildbox"), "<user> on <host>");
}

TEST(RelativeSource, KeepsWhatIdentifiesTheFileAndNothingOfTheMachine)
{
    struct Row {
        char const* source;
        char const* expected;
    };
    Row const rows[] = {
        {"/home/alice/proj/src/view.js", "proj/src/view.js"},
        {"C:\\work\\app\\src\\lib.js", "app/src/lib.js"},
        {"/usr/lib/libc.so.6", "libc.so.6"},
        {"src/view.js", "view.js"},
        {"/a/src/b/src/c.ts", "b/src/c.ts"},
        {"//", ""},
        {"", ""},
        {"file:///home/alice/proj/src/a.ts?x=1", "proj/src/a.ts"},
        // The host and port of a URL say which machine served the page.
        {"app://host/assets/index.js?v=2#top", "app:///assets/index.js"},
        {"app://host:1420/@fs/home/alice/proj/src/main.tsx", "app:///proj/src/main.tsx"},
        {"http://192.168.1.20:1420/src/App.tsx", "http:///src/App.tsx"},
        {"https://user:pw@cdn.example/x.js", "https:///x.js"},
        {"kestrane://localhost", "kestrane:///"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(gw_telemetry::relative_source(row.source), row.expected);
    }
}

TEST(LocalNames, FromHomeAndNodeName)
{
    struct Row {
        char const* name;
        std::optional<std::string_view> home;
        std::optional<std::string_view> node;
        LocalNames expected;
    };
    Row const rows[] = {
        {"an ordinary home and host", "/home/alice", "buildbox", ALICE},
        {"trailing separators go", "/home/alice//", "buildbox.example.com", ALICE},
        {"the root is no home", "/", "buildbox", {.host = "buildbox"}},
        {"a short user name is not a user", "/home/al", std::nullopt, {.home = "/home/al"}},
        {"a short host name is not a host", std::nullopt, "db.example", {}},
        {"backslashes separate too", "C:\\Users\\alice\\", std::nullopt, {.home = "C:\\Users\\alice", .user = "alice"}},
        {"bad bytes are replaced", "/home/\xFF\xFEzed", std::nullopt,
            {.home = "/home/\xEF\xBF\xBD\xEF\xBF\xBDzed", .user = "\xEF\xBF\xBD\xEF\xBF\xBDzed"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto names = LocalNames::from(row.home, row.node);
        EXPECT_EQ(names.home, row.expected.home);
        EXPECT_EQ(names.user, row.expected.user);
        EXPECT_EQ(names.host, row.expected.host);
    }
}

TEST(ScrubEvent, RealLookingEvents)
{
    struct Row {
        char const* name;
        json event;
        std::string const* install_id;
        json expected;
    };
    std::string const long_value = std::string(150, 'x') + " see http://buildbox.lan:8080/a " + std::string(400, 'y');
    Row const rows[] = {
        {
            "an error of the page with paths, names and a LAN address",
            json::parse(R"js({
              "event_id": "0123456789abcdef0123456789abcdef",
              "level": "error", "platform": "javascript", "timestamp": "2024-05-01T12:00:00.000Z",
              "release": "cgrzmyyo-xfc@0.1.1", "environment": "production",
              "server_name": "buildbox",
              "user": {"id": "u1", "email": "alice@example.com", "ip_address": "10.0.0.7", "username": "alice"},
              "request": {"url": "http://buildbox.lan/", "headers": {"Cookie": "x"}},
              "extra": {"argv": ["/home/alice/bin/app"]},
              "modules": {"libfoo": "1.0"},
              "breadcrumbs": {"values": [{"message": "clicked"}]},
              "template": {"filename": "/home/alice/t.html"},
              "debug_meta": {"images": [{"code_file": "/home/alice/app"}]},
              "tags": {"surface": "webview", "os": "linux", "hostname": "buildbox"},
              "fingerprint": ["{{ default }}"],
              "exception": {"values": [{
                "type": "ENOENT /home/alice/.config",
                "module": "file:///home/alice/proj/src/lib.js",
                "value": "Cannot open '/home/alice/proj/data.json' on buildbox: EACCES",
                "mechanism": {"type": "webview", "handled": false, "data": {"path": "/home/alice"},
                              "description": "thrown in /home/alice/proj"},
                "stacktrace": {"frames": [
                  {"filename": "http://192.168.1.20:1420/@fs/home/alice/proj/src/main.tsx", "function": "render",
                   "lineno": 12, "colno": 5, "in_app": true,
                   "abs_path": "http://192.168.1.20:1420/@fs/home/alice/proj/src/main.tsx",
                   "context_line": "x()", "pre_context": ["a"], "post_context": ["b"], "vars": {"v": "1"}},
                  {"filename": "kestrane://localhost/assets/index-4f2a.js?v=2#x",
                   "function": "eval at load (http://192.168.1.20:1420/src/x.ts:1:2)", "lineno": 1, "colno": 900,
                   "in_app": true},
                  {"filename": "/home/alice/alice-tools/src/util.js", "function": "helper", "lineno": 2, "colno": 1,
                   "in_app": true}
                ]}
              }]},
              "contexts": {
                "device": {"type": "device", "name": "buildbox", "model": "ThinkPad", "arch": "x86_64",
                           "timezone": "Europe/Berlin", "boot_time": "2024-05-01T08:00:00Z", "cpu_description": "x",
                           "memory_size": 1024},
                "os": {"type": "os", "name": "Linux", "version": "12", "kernel_version": "6.1.0", "build": "b1",
                       "raw_description": "Debian on buildbox"},
                "browser": {"name": "WebKit"},
                "trace": {"trace_id": "x"},
                "gpu": {"name": "Intel"},
                "toolchain": {"compiler": "g++", "version": "12.2.0"},
                "env": {"type": "unknown", "HOME": "/home/alice"},
                "app": {"type": "app", "app_name": "Kestrane", "device_app_hash": "abc", "app_version": "0.1.1",
                        "custom": 1},
                "rt": {"type": "runtime", "name": "webkit", "version": "2.50", "raw": 1},
                "state": {"type": "response", "status_code": 500}
              }
            })js"),
            &INSTALL,
            json::parse(R"js({
              "event_id": "0123456789abcdef0123456789abcdef",
              "level": "error", "platform": "javascript", "timestamp": "2024-05-01T12:00:00.000Z",
              "release": "cgrzmyyo-xfc@0.1.1", "environment": "production",
              "user": {"id": "5f0c6b9e-2a4d-4c1e-9b7a-3d2f1e0c9b8a"},
              "tags": {"surface": "webview"},
              "fingerprint": ["{{ default }}"],
              "exception": {"values": [{
                "type": "ENOENT <path>",
                "module": "<url>",
                "value": "Cannot open '<path>' on <host> EACCES",
                "mechanism": {"type": "webview", "handled": false, "description": "thrown in <path>"},
                "stacktrace": {"frames": [
                  {"filename": "http:///proj/src/main.tsx", "function": "render", "lineno": 12, "colno": 5,
                   "in_app": true},
                  {"filename": "kestrane:///assets/index-4f2a.js", "function": "eval at load (<url>)", "lineno": 1,
                   "colno": 900, "in_app": true},
                  {"filename": "<user>/src/util.js", "function": "helper", "lineno": 2, "colno": 1, "in_app": true}
                ]}
              }]},
              "contexts": {
                "device": {"type": "device", "model": "ThinkPad", "arch": "x86_64", "memory_size": 1024},
                "os": {"type": "os", "name": "Linux", "version": "12", "kernel_version": "6.1.0", "build": "b1"},
                "toolchain": {"compiler": "g++", "version": "12.2.0"},
                "app": {"type": "app", "app_name": "Kestrane", "app_version": "0.1.1"},
                "rt": {"type": "runtime", "name": "webkit", "version": "2.50"}
              }
            })js"),
        },
        {
            "a native crash with threads, registers and a log entry, without an install id",
            json::parse(R"js({
              "level": "fatal", "platform": "native",
              "user": {"id": "old"},
              "message": "crash while reading /home/alice/.config/kestrane/x.json",
              "logentry": {"message": "worker %s failed on nas.lan:445", "params": ["alice"]},
              "culprit": "/home/alice/src/crash.cpp in main",
              "transaction": "POST https://site.example/api",
              "threads": {"values": [{"id": 1, "name": "alice-worker", "crashed": true,
                "stacktrace": {"registers": {"rip": "0x1"}, "frames": [
                  {"instruction_addr": "0x7f01", "package": "/usr/lib/x86_64-linux-gnu/libc.so.6",
                   "module": "libc.so.6", "image_addr": "0x7f00", "in_app": false}]}}]},
              "exception": [{"type": "SIGSEGV", "value": "Segmentation fault at 0x0",
                "raw_stacktrace": {"frames": [{"instruction_addr": "0x1", "abs_path": "/home/alice/x"}]}}],
              "stacktrace": {"frames": [{"filename": "C:\\work\\app\\src\\lib.js", "lineno": 1}]},
              "tags": [["surface", "native"], ["os", "linux"]]
            })js"),
            nullptr,
            json::parse(R"js({
              "level": "fatal", "platform": "native",
              "message": "crash while reading <path>",
              "logentry": {"message": "worker %s failed on <host>"},
              "culprit": "<path> in main",
              "transaction": "POST <url>",
              "threads": {"values": [{"id": 1, "crashed": true,
                "stacktrace": {"frames": [
                  {"instruction_addr": "0x7f01", "module": "libc.so.6", "image_addr": "0x7f00", "in_app": false}]}}]},
              "exception": [{"type": "SIGSEGV", "value": "Segmentation fault at 0x0",
                "raw_stacktrace": {"frames": [{"instruction_addr": "0x1"}]}}],
              "stacktrace": {"frames": [{"filename": "app/src/lib.js", "lineno": 1}]},
              "tags": [["surface", "native"]]
            })js"),
        },
        {
            "a long value with an address in it",
            json {{"exception", {{"values", {{{"type", "Error"}, {"value", long_value}}}}}}},
            &INSTALL,
            json {{"user", {{"id", INSTALL}}},
                {"exception",
                    {{"values",
                        {{{"type", "Error"},
                            {"value", std::string(150, 'x') + " see <url> " + std::string(400 - 161, 'y') + ELLIPSIS}}}}}}},
        },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto scrubbed = gw_telemetry::detail::scrub_event(row.event, ALICE, row.install_id);
        EXPECT_EQ(scrubbed, row.expected) << scrubbed.dump(2);
    }
}

TEST(SendingHook, SendsScrubbedEventsOnlyWhileAllowed)
{
    json const event = json::parse(R"({"message": "at /home/alice", "server_name": "buildbox"})");
    gw_telemetry::ENABLED = false;
    EXPECT_EQ(gw_telemetry::before_send(event), std::nullopt);
    gw_telemetry::ENABLED = true;
    EXPECT_EQ(gw_telemetry::before_send(event), json::parse(R"({"message": "at <path>", "user": {"id": ")" + INSTALL + R"("}})"));
    gw_telemetry::ENABLED = false;
    EXPECT_EQ(gw_telemetry::before_breadcrumb(json {{"message", "x"}}), std::nullopt);
}

TEST(InstallId, IsARandomVersionFourUuid)
{
    auto a = gw_telemetry::new_install_id();
    auto b = gw_telemetry::new_install_id();
    EXPECT_NE(a, b);
    for (auto const& id : {a, b}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-');
            else
                EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos);
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    }
}

}

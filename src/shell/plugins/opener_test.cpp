/*
 * Tests the opener plugin with real child processes, using small shell scripts in place of the
 * system's openers. The fixture points the PATH at a directory of its own; install() puts scripts
 * there, and each script appends its name and arguments to a log. open() sends one command, checks
 * that it was answered once, runs the io_context until the child has ended, and then reads the
 * log. Scripts append, so a test that compares several starts has to remove the log in between.
 */
#include "shell/plugins/patterns.hpp"
#include "shell/plugins/plugins.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scopes that the main page's grants give `open_url`.
std::vector<shell::AccessControl::Scope> main_scopes()
{
    using shell::plugins::url_scope_value;
    return {
        {.allow = {"mailto:*", "tel:*", "http://*", "https://*"}},
        {.allow = {"x-apple.systempreferences:com.apple.Notifications-Settings.extension",
             url_scope_value("https://*", "inAppBrowser"), url_scope_value("http://localhost:*", "inAppBrowser"),
             url_scope_value("http://127.0.0.1:*", "inAppBrowser")}},
    };
}

// A PATH of fake system openers that write down how they were started, one argument a line.
class OpenerTest : public ::testing::Test {
protected:
    OpenerTest()
    {
        auto pattern = (fs::temp_directory_path() / "kest-opener-XXXXXX").string();
        // The X's are replaced in place, so each test gets a directory of its own.
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        fs::create_directories(root / "bin");
        log = root / "opened.log";
        // Copied, because the setenv() below may invalidate the pointer.
        if (char const* path = std::getenv("PATH"))
            saved_path = path;
        // Replaces the PATH instead of extending it, so an opener installed on the machine cannot
        // be found.
        setenv("PATH", (root / "bin").c_str(), 1);
        // The child inherits this variable, and the script takes the log's path from it.
        setenv("KEST_OPENER_LOG", log.c_str(), 1);
    }

    ~OpenerTest() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("KEST_OPENER_LOG");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void install(std::string_view program)
    {
        auto path = root / "bin" / program;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" >> \"$KEST_OPENER_LOG\"\n";
        // The PATH search skips files that are not executable.
        chmod(path.c_str(), 0755);
    }

    struct Result {
        int status = 0;
        std::string body;
        std::vector<std::string> started; // the opener's name and arguments
    };

    Result open(nlohmann::json args)
    {
        Result result;
        // Counted rather than flagged, so that a second answer to the same call would show.
        int replies = 0;
        shell::Call call {
            .name = "plugin:opener|open_url",
            .payload = std::move(args),
            .webview_label = "main",
            .scopes = main_scopes(),
            .reply = shell::Reply::capture([&](int status, std::string body) {
                ++replies;
                result.status = status;
                result.body = std::move(body);
            }),
        };
        // Given the test's own context, the plugin does its waiting there and not on the program's
        // runtime.
        auto plugin = shell::plugins::opener(io.get_executor());
        EXPECT_TRUE(plugin->handle("open_url", std::move(call)));
        // Checked before the context runs: the answer has to come from within handle() and not
        // wait for the opener to end.
        EXPECT_EQ(replies, 1);
        // The opener's end is watched on the context; when nothing is left to watch, it has run.
        io.restart();
        // Returns early once there is no work left; 20 s is just the upper limit. The restart is
        // needed because an earlier run that used up its work leaves the context stopped, and a
        // second open() in the same test would then watch nothing.
        io.run_for(20s);
        // If nothing was started there is no log, the stream fails to open, and `started` stays
        // empty.
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            result.started.push_back(line);
        return result;
    }

    asio::io_context io;
    fs::path root;
    fs::path log;
    std::string saved_path;
};

TEST_F(OpenerTest, OpensWithTheFirstSystemOpenerFound)
{
    struct Row {
        char const* name;
        std::vector<std::string_view> installed;
        std::vector<std::string> started;
    };
    std::string const url = "https://example.com/docs?q=1";
    // Each row drops the opener that won the row before, so the four rows together pin down the
    // whole order. They are installed in reverse, so the order of installing cannot be what
    // decides.
    Row const rows[] = {
        {"xdg-open first", {"kde-open", "gnome-open", "gio", "xdg-open"}, {"xdg-open", url}},
        {"then gio with its subcommand", {"kde-open", "gnome-open", "gio"}, {"gio", "open", url}},
        {"then gnome-open", {"kde-open", "gnome-open"}, {"gnome-open", url}},
        {"then kde-open", {"kde-open"}, {"kde-open", url}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the scripts of the previous row, since the fixture lives for the whole test.
        for (auto const& entry : fs::directory_iterator(root / "bin"))
            fs::remove(entry.path());
        fs::remove(log);
        for (auto program : row.installed)
            install(program);
        auto result = open({{"url", url}});
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "null");
        EXPECT_EQ(result.started, row.started);
    }
}

// The link script hands mail and phone links over too; the system opener takes them.
TEST_F(OpenerTest, OpensMailAndPhoneLinksThroughTheSystemOpener)
{
    install("xdg-open");
    for (std::string const url : {"mailto:someone@example.com?subject=Hello%20there", "tel:+15555550100"}) {
        SCOPED_TRACE(url);
        fs::remove(log);
        auto result = open({{"url", url}});
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "null");
        EXPECT_EQ(result.started, (std::vector<std::string> {"xdg-open", url}));
    }
}

TEST_F(OpenerTest, HandsTheAddressOverAsOneArgumentNeverThroughAShell)
{
    install("xdg-open");
    // Characters a shell would act on, all valid in a URL.
    std::string const url = "https://example.com/a;b?q=$(touch%20pwned)&r='y'|z";
    auto result = open({{"url", url}});
    EXPECT_EQ(result.status, 200);
    // The complete list is compared, so an address that was split or altered anywhere would not
    // match.
    EXPECT_EQ(result.started, (std::vector<std::string> {"xdg-open", url}));
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST_F(OpenerTest, RefusesBeforeStartingAnything)
{
    // An opener is there to be found, so an empty list of starts comes from the refusal and not
    // from a missing program.
    install("xdg-open");
    struct Row {
        char const* name;
        nlohmann::json args;
        std::string error;
    };
    Row const rows[] = {
        {"a file address", {{"url", "file:///etc/passwd"}}, "Only web, mail and phone addresses (http, https, mailto, tel) can be opened."},
        {"a script address", {{"url", "javascript:alert(1)"}}, "Only web, mail and phone addresses (http, https, mailto, tel) can be opened."},
        {"a mail address for the in-app browser", {{"url", "mailto:someone@example.com"}, {"with", "inAppBrowser"}},
            "Only http and https addresses can be opened in the in-app browser."},
        {"a scheme that only starts like a phone link", {{"url", "telnet://example.com/"}},
            "Only web, mail and phone addresses (http, https, mailto, tel) can be opened."},
        {"an address that does not parse", {{"url", "https://[::1/"}},
            "Only web, mail and phone addresses (http, https, mailto, tel) can be opened."},
        {"an option for the opener", {{"url", "--help"}}, "Only web, mail and phone addresses (http, https, mailto, tel) can be opened."},
        {"another application", {{"url", "https://example.com/"}, {"with", "/bin/sh"}},
            "Opening an address with another application is not supported on this system."},
        {"plain http for the in-app browser", {{"url", "http://example.com/"}, {"with", "inAppBrowser"}},
            "This address is not allowed to be opened."},
        {"no address", nlohmann::json::object(),
            "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {"an address that is no text", {{"url", 5}}, "invalid args `url` for command `open_url`: expected a string"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = open(row.args);
        EXPECT_EQ(result.status, 400);
        // The error travels as a JSON string, so the expected sentence is quoted and escaped the
        // same way.
        EXPECT_EQ(result.body, nlohmann::json(row.error).dump());
        EXPECT_TRUE(result.started.empty());
    }
    // Without the grant's scopes nothing is within scope.
    auto unscoped = shell::plugins::check_open_url({}, "https://example.com/", std::nullopt);
    // Fatal if it holds a value, because error() may be called just on a failure.
    ASSERT_FALSE(unscoped.has_value());
    EXPECT_EQ(unscoped.error(), "This address is not allowed to be opened.");
}

TEST_F(OpenerTest, OpensForTheInAppBrowserAndSaysWhenNoOpenerExists)
{
    // With gio alone on the PATH the search has to pass over the missing xdg-open, and the
    // subcommand shows up in the result.
    install("gio");
    auto opened = open({{"url", "http://localhost:3000/"}, {"with", "inAppBrowser"}});
    EXPECT_EQ(opened.status, 200);
    // The named application affects the check alone: the same system opener is started, and
    // "inAppBrowser" is not among its arguments.
    EXPECT_EQ(opened.started, (std::vector<std::string> {"gio", "open", "http://localhost:3000/"}));

    // Now no candidate is left, so the search runs to its end and gives the last message.
    fs::remove(root / "bin" / "gio");
    auto none = open({{"url", "https://example.com/"}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, nlohmann::json("No system opener was found (xdg-open, gio, gnome-open or kde-open).").dump());
}

TEST(OpenerPluginTest, RefusesToRevealFilesAndKnowsNoOtherCommand)
{
    // Made without an executor. The commands tried here are settled before one would be asked for,
    // so no runtime has to exist.
    auto plugin = shell::plugins::opener();
    std::pair<int, std::string> reply;
    shell::Call call {.payload = nlohmann::json {{"path", "/etc"}},
        .reply = shell::Reply::capture([&](int status, std::string body) { reply = {status, body}; })};
    EXPECT_TRUE(plugin->handle("reveal_item_in_dir", std::move(call)));
    EXPECT_EQ(reply, (std::pair(400, nlohmann::json("Showing a file in its folder is not supported on this system.").dump())));

    // The callback ignores its arguments because no answer is expected: false leaves the reply
    // unused.
    shell::Call other {.reply = shell::Reply::capture([](int, std::string) { })};
    EXPECT_FALSE(plugin->handle("open_path", std::move(other)));
}

}

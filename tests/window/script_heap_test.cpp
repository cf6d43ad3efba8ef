// The web processes of the app start with the script heap sized for a small machine, unless the
// user's environment already sized it.

#include "support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The web processes started below this test, however deep (driver, bus, app).
std::vector<pid_t> web_processes()
{
    std::vector<pid_t> found;
    for (pid_t pid : test_support::process_tree(getpid()))
        if (pid != getpid() && test_support::program_of(pid).filename() == "WebKitWebProcess")
            found.push_back(pid);
    return found;
}

// The value of `name` in the environment `pid` started with.
std::optional<std::string> environment_value(pid_t pid, std::string const& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string const all { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    std::istringstream entries(all);
    std::string entry;
    while (std::getline(entries, entry, '\0'))
        if (entry.starts_with(name + "="))
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

} // namespace

TEST(ScriptHeapTest, WebProcessStartsWithTheAppsHeapSizeOrTheUsersOwn)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string> env;
        char const* expected;
    };
    Case const cases[] = {
        { "unset: the app's size", {}, "402653184" },
        { "set by the user: kept", { { "JSC_forceRAMSize", "1073741824" } }, "1073741824" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TestHome home;
        test_support::AppSession app(home, c.env);
        ASSERT_TRUE(app.started()) << app.error();
        ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
        // The session's own: a web process of an earlier case may still be on its way out.
        auto processes = web_processes();
        std::erase_if(processes, [&](pid_t pid) { return environment_value(pid, "HOME") != home.home().string(); });
        ASSERT_EQ(processes.size(), 1u);
        EXPECT_EQ(environment_value(processes.front(), "JSC_forceRAMSize"), std::optional<std::string>(c.expected));
    }
}

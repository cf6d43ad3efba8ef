// The web processes of the app start with the script heap sized for a small machine, unless the
// user's environment already sized it.

#include "support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::optional<pid_t> parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    char state;
    pid_t parent;
    if (!(rest >> state >> parent))
        return std::nullopt;
    return parent;
}

// The web processes started below this test, however deep (driver, bus, app).
std::vector<pid_t> web_processes()
{
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        if (auto parent = parent_of(std::stoi(name)))
            children[*parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> tree { getpid() }, found;
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t child : children[tree[i]]) {
            tree.push_back(child);
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "WebKitWebProcess")
                found.push_back(child);
        }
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

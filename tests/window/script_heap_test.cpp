// The web processes of the app start with the script heap sized for a small machine, the
// allocator returning large blocks, and Skia's CPU raster where there is no GPU render node,
// unless the user's environment already set any of them.

#include "support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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

// The web processes started below this test, however deep (driver, bus, app).
std::vector<pid_t> web_processes()
{
    std::vector<pid_t> found;
    for (pid_t pid : test_support::process_tree(getpid()))
        if (pid != getpid() && test_support::program_of(pid).filename() == "WebKitWebProcess")
            found.push_back(pid);
    return found;
}

// The value of `name` in an environment as /proc/PID/environ lists it.
std::optional<std::string> file_value(std::filesystem::path const& file, std::string const& name)
{
    std::ifstream in(file, std::ios::binary);
    std::string const all { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    std::istringstream entries(all);
    std::string entry;
    while (std::getline(entries, entry, '\0'))
        if (entry.starts_with(name + "="))
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// The value of `name` in the environment `pid` started with.
std::optional<std::string> environment_value(pid_t pid, std::string const& name)
{
    return file_value("/proc/" + std::to_string(pid) + "/environ", name);
}

// What the app sets for the painting where this test runs: the CPU raster without a render node.
std::optional<std::string> painting_here()
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD"))
            return std::nullopt;
    return "1";
}

} // namespace

// What a program the app starts (here the system opener) finds in its environment, and what the
// web process started with, against what each case expects: the values the app sets for its web
// processes stay out of the user's programs; the user's own reach both.
TEST(ScriptHeapTest, WebProcessStartsWithTheAppsEngineSettingsOrTheUsersOwn)
{
    using Values = std::map<std::string, std::optional<std::string>>;
    struct Case {
        char const* name;
        std::map<std::string, std::string> env;
        Values web;
        Values child;
    };
    std::string const tunables = "glibc.malloc.mmap_threshold=65536";
    constexpr char const* painting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    Case const cases[] = {
        { "unset: the app's values, for its web processes only", {},
            { { "JSC_forceRAMSize", "402653184" }, { "MALLOC_MMAP_THRESHOLD_", "131072" }, { "MALLOC_TRIM_THRESHOLD_", "131072" },
                { painting, painting_here() } },
            { { "JSC_forceRAMSize", std::nullopt }, { "MALLOC_MMAP_THRESHOLD_", std::nullopt }, { "MALLOC_TRIM_THRESHOLD_", std::nullopt },
                { painting, std::nullopt } } },
        { "set by the user: kept, everywhere",
            { { "JSC_forceRAMSize", "1073741824" }, { "MALLOC_MMAP_THRESHOLD_", "65536" }, { "MALLOC_TRIM_THRESHOLD_", "262144" },
                { painting, "0" } },
            { { "JSC_forceRAMSize", "1073741824" }, { "MALLOC_MMAP_THRESHOLD_", "65536" }, { "MALLOC_TRIM_THRESHOLD_", "262144" },
                { painting, "0" } },
            { { "JSC_forceRAMSize", "1073741824" }, { "MALLOC_MMAP_THRESHOLD_", "65536" }, { "MALLOC_TRIM_THRESHOLD_", "262144" },
                { painting, "0" } } },
        { "one allocator setting the user's through the tunables: that one left to them", { { "GLIBC_TUNABLES", tunables } },
            { { "JSC_forceRAMSize", "402653184" }, { "MALLOC_MMAP_THRESHOLD_", std::nullopt }, { "MALLOC_TRIM_THRESHOLD_", "131072" },
                { "GLIBC_TUNABLES", tunables } },
            { { "MALLOC_MMAP_THRESHOLD_", std::nullopt }, { "MALLOC_TRIM_THRESHOLD_", std::nullopt }, { "GLIBC_TUNABLES", tunables } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TestHome home;
        // A system opener first on PATH that writes down the environment it was started with.
        auto const bin = home.root() / "bin";
        std::filesystem::create_directories(bin);
        auto const seen = home.root() / "opener.environ";
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\ncat /proc/$$/environ > '" << seen.string() << ".part' && mv '"
                                        << seen.string() << ".part' '" << seen.string() << "'\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        auto env = c.env;
        char const* path = std::getenv("PATH");
        env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");

        test_support::AppSession app(home, env);
        ASSERT_TRUE(app.started()) << app.error();
        ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
        // The session's own: a web process of an earlier case may still be on its way out.
        auto processes = web_processes();
        std::erase_if(processes, [&](pid_t pid) { return environment_value(pid, "HOME") != home.home().string(); });
        ASSERT_EQ(processes.size(), 1u);
        for (auto const& [name, value] : c.web)
            EXPECT_EQ(environment_value(processes.front(), name), value) << "web process: " << name;

        app.execute(R"JS(
            const a = document.createElement("a");
            a.href = "https://example.com/";
            a.target = "_blank";
            document.body.appendChild(a);
            a.click();
        )JS");
        ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(seen); }, 20s)) << "the opener never ran";
        for (auto const& [name, value] : c.child)
            EXPECT_EQ(file_value(seen, name), value) << "the app's child: " << name;
    }
}

#include "window_memory.hpp"

#include "support.hpp"

#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

namespace bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<Window> find_window(Display* display, Window root, char const* title)
{
    Window parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string_view(name) == title)
                found = children[i];
            XFree(name);
        }
        if (!found)
            found = find_window(display, children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}

}

// The program and the WebKit processes below it (web, network, and their sandbox helpers); other
// children it may have, such as ssh, are not part of the window.
std::vector<pid_t> window_processes(pid_t program)
{
    std::vector<pid_t> out;
    for (pid_t pid : test_support::process_tree(program)) {
        auto name = test_support::program_of(pid).filename().string();
        bool const webkit = name.starts_with("WebKit") && name != "WebKitWebDriver";
        if (pid == program || webkit || name == "bwrap" || name == "xdg-dbus-proxy")
            out.push_back(pid);
    }
    return out;
}

std::optional<ProcessMemory> memory_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in)
        return std::nullopt;
    ProcessMemory m { pid, test_support::program_of(pid).filename().string() };
    std::string key;
    double kb;
    std::string unit;
    while (in >> key) {
        if (key == "Rss:" && in >> kb >> unit)
            m.rss_mb = kb / 1024;
        else if (key == "Pss:" && in >> kb >> unit)
            m.pss_mb = kb / 1024;
        else
            in.ignore(1 << 12, '\n');
    }
    return m;
}

Sample sample_of(pid_t program)
{
    Sample s;
    for (pid_t pid : window_processes(program)) {
        if (auto m = memory_of(pid)) {
            s.rss_mb += m->rss_mb;
            s.pss_mb += m->pss_mb;
            s.processes.push_back(std::move(*m));
        }
    }
    return s;
}

// A sample once the sum has stopped moving: the last twelve, a quarter of a second apart, within
// 1% of each other; the last one taken when it keeps moving for 30 s.
Sample settled(pid_t program)
{
    std::vector<double> recent;
    Sample last;
    auto const deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        last = sample_of(program);
        recent.push_back(last.rss_mb);
        if (recent.size() >= 12) {
            auto [low, high] = std::minmax_element(recent.end() - 12, recent.end());
            if (*high - *low <= 0.01 * *high)
                break;
        }
        std::this_thread::sleep_for(250ms);
    }
    return last;
}

// The window shows a drawn page: more than a handful of colours in its pixels.
bool drawn(Display* display, char const* title)
{
    auto window = find_window(display, DefaultRootWindow(display), title);
    XWindowAttributes attrs;
    if (!window || !XGetWindowAttributes(display, *window, &attrs) || attrs.map_state != IsViewable || attrs.width < 50)
        return false;
    XImage* image = XGetImage(display, *window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < attrs.height; y += 7)
        for (int x = 0; x < attrs.width; x += 7)
            colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() > 3;
}

// The app started by the driver: the process below this one that runs the app's binary.
std::optional<pid_t> app_process(fs::path const& binary)
{
    std::error_code ec;
    auto const wanted = fs::canonical(binary, ec);
    for (pid_t pid : test_support::process_tree(getpid()))
        if (test_support::program_of(pid) == wanted)
            return pid;
    return std::nullopt;
}

// With KEST_MEMORY_SMAPS set to a folder, each step's /proc/PID/smaps of every counted process is
// copied there (STEP-NAME.smaps), to see which mappings a step grew.
void keep_smaps(std::string const& step, Sample const& s)
{
    char const* folder = std::getenv("KEST_MEMORY_SMAPS");
    if (!folder || !*folder)
        return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (auto const& p : s.processes) {
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps");
        std::ofstream out(fs::path(folder) / (step + "-" + p.name + ".smaps"));
        out << in.rdbuf();
    }
}

// And the window as the app drew it at that step, STEP.png.
void keep_screenshot(std::string const& step, test_support::AppSession& app)
{
    char const* folder = std::getenv("KEST_MEMORY_SMAPS");
    if (!folder || !*folder)
        return;
    std::ofstream(fs::path(folder) / (step + ".png"), std::ios::binary) << app.screenshot_png();
}

void print_sample(char const* label, Sample const& s)
{
    std::printf("%s\n", label);
    for (auto const& p : s.processes)
        std::printf("    %-24s pid %7d   RSS %8.1f MB   PSS %8.1f MB\n", p.name.c_str(), p.pid, p.rss_mb, p.pss_mb);
}

}

// bench_startup [runs]: starts the app and the bare window in turn and measures, from the moment the
// process is spawned, when the window first shows a drawn page (more than a handful of colours in
// its pixels, read from the X server). Prints the median of each and their ratio.
//
// Run under a display: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bench_startup 9

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Searches the window tree depth first and returns the first window whose name equals title
// exactly. A window that vanishes during the walk makes its query fail and counts as no match, so
// the search goes on with its siblings.
std::optional<Window> find_window(Display* display, Window root, char const* title)
{
    // XQueryTree returns root and parent too, though only the children are used. The list belongs
    // to the caller, hence the XFree at the end, and the loop stops on a match rather than
    // returning so that this is always reached.
    Window parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::strcmp(name, title) == 0)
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

// Tells a drawn page from a blank window by counting distinct pixel values. A window that is not
// viewable yet, is narrower than 50 pixels or cannot be read counts as not drawn, and measure
// simply asks again.
bool drawn(Display* display, Window window)
{
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable || attrs.width < 50)
        return false;
    XImage* image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::set<unsigned long> colours;
    // Every seventh pixel both ways is enough and keeps the poll short: a 1100 by 750 window gives
    // 158 * 108 = 17064 samples instead of 825000.
    for (int y = 0; y < attrs.height; y += 7)
        for (int x = 0; x < attrs.width; x += 7)
            colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    // At least four different values are needed, so a plain background with one or two other
    // colours does not pass.
    return colours.size() > 3;
}

// Spawns argv with its profile folders under home, polls until the window titled title is drawn,
// and returns the milliseconds taken. Empty means the spawn failed or nothing was drawn within 30
// seconds.
std::optional<double> measure(Display* display, std::vector<std::string> argv, char const* title,
    std::filesystem::path const& home)
{
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    env_strings.push_back("HOME=" + home.string());
    env_strings.push_back("GW_CLIENT_DATA_DIR=" + (home / "client").string());
    env_strings.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env_strings.push_back("XDG_DATA_HOME=" + (home / "data").string());
    // These hold bare pointers into env_strings and argv, so neither may grow or change from here
    // until the spawn.
    std::vector<char*> envp, args;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);

    auto start = Clock::now();
    pid_t pid;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With no group set in the attributes, the child leads a new process group whose id is its own
    // pid. The kill below relies on that.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid, args[0], nullptr, &attr, args.data(), envp.data()) != 0)
        return std::nullopt;
    std::optional<double> result;
    std::optional<Window> window;
    // The result is only as fine as one round of this loop: the 2 ms sleep plus the tree walk or
    // pixel read.
    while (Clock::now() - start < std::chrono::seconds(30)) {
        // The search stops once the window is known, so later rounds only read its pixels.
        if (!window)
            window = find_window(display, DefaultRootWindow(display), title);
        if (window && drawn(display, *window)) {
            result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The negative pid signals the whole group, so helper processes still in it end too. waitpid
    // then reaps the child itself.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return result;
}

// Takes a copy to sort and needs at least one value. For an even count it gives the upper middle
// one: 400, 420, 450, 500 yields 450.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    // Windows come and go while the tree is walked; a vanished one is not an error here.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_startup: no display\n");
        return 1;
    }
    auto home = std::filesystem::temp_directory_path() / ("kest-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    std::vector<double> app_ms, bare_ms;
    for (int i = 0; i < runs; ++i) {
        // A fresh profile for each run, so neither side profits from a warm cache of its own.
        std::filesystem::remove_all(home / "client");
        std::filesystem::remove_all(home / "cache");
        if (auto t = measure(display, {KEST_APP}, "Kestrane", home))
            app_ms.push_back(*t);
        // Both programs share home, so the cache the app just filled is cleared before the bare
        // window starts.
        std::filesystem::remove_all(home / "cache");
        if (auto t = measure(display, {KEST_BARE, KEST_DIST}, "bare", home))
            bare_ms.push_back(*t);
    }
    std::filesystem::remove_all(home);
    // A failed run adds no sample, so the two lists may differ in length; the medians need one
    // value in each.
    if (app_ms.empty() || bare_ms.empty()) {
        std::fprintf(stderr, "bench_startup: a window never drew\n");
        return 1;
    }
    double app = median(app_ms), bare = median(bare_ms);
    std::printf("startup to first paint (median of %zu/%zu runs)\n", app_ms.size(), bare_ms.size());
    std::printf("  app          %8.1f ms\n", app);
    std::printf("  bare window  %8.1f ms\n", bare);
    // An app at 600 ms against a bare window at 500 ms prints 1.20. The goal is only printed: a
    // higher ratio still exits with 0.
    std::printf("  ratio        %8.2f (goal: at most 1.20)\n", app / bare);
    return 0;
}

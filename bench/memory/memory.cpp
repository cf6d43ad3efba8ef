// bench_memory [--no-history] [--no-scroll] [--app-env=NAME=VALUE]... [--program=PATH] [events of the long chat] [chats]:
// in one run, the memory of
//   - the bare window of bench/startup on the page's own files, once it has drawn;
//   - the app with the stand-in daemon serving the chats (50 by default, five to a project, so that
//     every one is listed) and one long chat (100,000 events), after the list is drawn, after the
//     long chat is open and drawn, and after scrolling that chat to its first message and back to
//     its end, a screen at a time, after opening a short chat instead, and a minute after that;
// each as the sum over the program and its WebKit processes of the resident set (RSS) and of the
// proportional set (PSS, which shares the pages of common libraries out between processes), read
// from /proc/PID/smaps_rollup once the sum has stopped moving. Prints each process and the ratios
// against the bare window as its last lines, and what the idle minute after the long chat keeps
// against the list drawn.
//
// `--no-scroll` stops after the long chat is drawn (a quick look at the first two steps). With
// KEST_MEMORY_SMAPS=FOLDER each step's smaps of every counted process is kept there, with a
// screenshot of the app's window after the list and the long chat.
//
// The app runs under WebKitWebDriver, which drives it; the driver itself is not counted.
//
// Run under a display: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bench_memory

#include "seed.hpp"
#include "window_memory.hpp"
#include "support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using test_support::eventually;
using namespace bench;

// The scroll container of the open transcript, as a script expression.
constexpr char const* kScroller = R"JS((() => {
  let el = document.querySelector('[data-transcript]');
  while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
  return el;
})())JS";

}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Without the local history, the app copies no chat's events in the background: what that
    // copy costs the app's own process is the difference.
    bool const history = std::erase(args, "--no-history") == 0;
    // A quick look at the list and the long chat opened, without the scrolling and the idle minute.
    bool const scroll = std::erase(args, "--no-scroll") == 0;
    // --app-env=NAME=VALUE (repeated): a variable for the app and its WebKit processes only, to try
    // an engine setting against the unchanged bare window.
    std::map<std::string, std::string> app_env;
    std::erase_if(args, [&](std::string const& arg) {
        constexpr std::string_view flag = "--app-env=";
        auto const equals = arg.find('=', flag.size());
        if (!arg.starts_with(flag) || equals == std::string::npos)
            return false;
        app_env[arg.substr(flag.size(), equals - flag.size())] = arg.substr(equals + 1);
        return true;
    });
    // --program=PATH: another build of the app to measure (a copy kept from before a change).
    std::filesystem::path program_path = test_support::built_program("vozozor_gateway_app");
    std::erase_if(args, [&](std::string const& arg) {
        constexpr std::string_view flag = "--program=";
        if (!arg.starts_with(flag))
            return false;
        program_path = arg.substr(flag.size());
        return true;
    });
    std::uint64_t const events = args.size() > 0 ? std::strtoull(args[0].c_str(), nullptr, 10) : 100000;
    std::size_t const chats = args.size() > 1 ? std::strtoull(args[1].c_str(), nullptr, 10) : 50;

    // Windows come and go while the tree is walked; a vanished one is not an error here.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_memory: no display\n");
        return 1;
    }
    test_support::TestHome home;

    // 1. The bare window, alone, on the same page.
    Sample bare;
    {
        test_support::Child window({ KEST_BARE, KEST_DIST }, home.environment(), home.root() / "bare.log");
        if (window.pid() <= 0 || !eventually([&] { return drawn(display, "bare"); }, 60s)) {
            std::fprintf(stderr, "bench_memory: the bare window never drew\n");
            return 1;
        }
        bare = settled(window.pid());
        keep_smaps("bare", bare);
        auto const left = window_processes(window.pid());
        window.kill();
        // Its WebKit processes end with it; the app is measured only once they are gone.
        eventually([&] {
            return std::none_of(left.begin(), left.end(), [](pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); });
        }, 20s);
    }

    // 2. The daemon with its chats, and the app on it.
    gw::SeedPlan plan { .projects_root = home.root() / "work", .chats = chats, .long_chat_events = events };
    auto seeded = gw::seed_chats(home.gw_data_dir(), plan);
    if (!seeded) {
        std::fprintf(stderr, "bench_memory: cannot seed the daemon: %s\n", seeded.error().c_str());
        return 1;
    }
    if (!history) {
        fs::create_directories(home.client_data_dir() / "history");
        std::ofstream(home.client_data_dir() / "history" / "settings.json") << R"({"enabled":false})";
    }
    auto daemon = test_support::start_gw(home);
    if (!daemon) {
        std::fprintf(stderr, "bench_memory: the stand-in daemon did not start\n");
        return 1;
    }
    test_support::AppSession app(home, app_env, program_path);
    if (!app.started()) {
        std::fprintf(stderr, "bench_memory: %s\n", app.error().c_str());
        return 1;
    }
    // Each scrolling script runs up to 20 s: room to spare over that.
    if (auto set = app.command("POST", "/timeouts", { { "script", 60000 } }); !set.is_null())
        std::fprintf(stderr, "bench_memory: the driver kept its script time limit: %s\n", set.dump().c_str());
    auto const program = app_process(program_path);
    if (!program) {
        std::fprintf(stderr, "bench_memory: the app's process is not among this one's children\n");
        return 1;
    }

    auto const rows_listed = "return document.querySelectorAll('[data-rail-item=\"chat\"]').length >= " + std::to_string(chats);
    if (!app.wait_for(rows_listed, 120s)) {
        std::fprintf(stderr, "bench_memory: the list never showed %zu chats\n", chats);
        return 1;
    }
    auto const listed = settled(*program);
    keep_smaps("listed", listed);
    keep_screenshot("listed", app);

    auto const long_row = "[...document.querySelectorAll('[data-rail-item=\"chat\"]')].find(b => (b.getAttribute('aria-label') ?? '')"
                          ".startsWith(" + json(seeded->long_chat.title + ",").dump() + "))";
    app.execute("const r = " + long_row + "; if (r) r.click();");
    auto const chat_drawn = "const t = document.querySelector('[data-transcript]');"
                            "return t !== null && getComputedStyle(t).visibility === 'visible' && t.querySelector('[data-row-key]') !== null";
    if (!app.wait_for(chat_drawn, 120s)) {
        std::fprintf(stderr, "bench_memory: the long chat never drew\n");
        return 1;
    }
    auto const opened = settled(*program);
    keep_smaps("opened", opened);
    keep_screenshot("opened", app);
    std::vector<std::pair<char const*, Sample>> steps_taken { { "app, list drawn", listed }, { "app, long chat drawn", opened } };
    if (!scroll) {
        print_sample("bare window", bare);
        for (auto const& [label, s] : steps_taken)
            print_sample(label, s);
        std::printf("local history %s\n", history ? "on" : "off");
        for (auto const& [name, value] : app_env)
            std::printf("app environment: %s=%s\n", name.c_str(), value.c_str());
        std::printf("memory: %zu chats listed, one of %llu events in %llu items, not scrolled\n", chats,
            static_cast<unsigned long long>(seeded->long_chat.events), static_cast<unsigned long long>(seeded->long_chat.items));
        std::printf("  %-36s RSS %8.1f MB   PSS %8.1f MB\n", "bare window", bare.rss_mb, bare.pss_mb);
        for (auto const& [label, s] : steps_taken)
            std::printf("  %-36s RSS %8.1f MB   PSS %8.1f MB   ratio RSS %5.2f   PSS %5.2f\n", label, s.rss_mb, s.pss_mb,
                s.rss_mb / bare.rss_mb, s.pss_mb / bare.pss_mb);
        return 0;
    }

    // To the first message: the view asks for earlier pages near the top and applies each once
    // scrolling pauses, so the script goes back to the top only after the view has moved it. Each
    // call runs for a while at most, well inside the driver's answer time, and the next goes on.
    auto const up_script = std::string("const [first, done] = [arguments[0], arguments[arguments.length - 1]];") +
        "const el = " + kScroller + "; const start = performance.now(); let jumps = 0;"
        "(async () => {"
        "  while (performance.now() - start < 20000) {"
        "    if (document.querySelector('[data-transcript]').innerText.includes(first)) return done({ top: true, jumps });"
        "    if (el.scrollTop > 0) { el.scrollTop = 0; jumps++; }"
        "    await new Promise(r => setTimeout(r, 100));"
        "  }"
        "  done({ top: false, jumps });"
        "})();";
    // And back to the end, a screen at a time, each step drawn before the next.
    auto const down_script = std::string("const done = arguments[arguments.length - 1];") + "const el = " + kScroller +
        "; const start = performance.now(); let steps = 0;"
        "const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "(async () => {"
        "  while (el.scrollTop + el.clientHeight < el.scrollHeight - 2) {"
        "    if (performance.now() - start >= 20000) return done({ end: false, steps, height: el.scrollHeight });"
        "    el.scrollTop += el.clientHeight; steps++; await frame();"
        "  }"
        "  done({ end: true, steps, height: el.scrollHeight });"
        "})();";
    auto const first_prompt = json::array({ seeded->long_chat.first_prompt });
    int jumps = 0, steps = 0, height = 0, again = 0;
    double up_ms = 0, down_ms = 0;
    for (auto const& [script, args, flag, total, ms] : { std::tuple { &up_script, &first_prompt, "top", &jumps, &up_ms },
             std::tuple { &down_script, static_cast<json const*>(nullptr), "end", &steps, &down_ms } }) {
        auto const started = Clock::now();
        json reply;
        // 2,733 screens take 8 minutes on a quiet machine, three times that on a loaded one: the
        // calls go on for up to 40 minutes before the run gives up.
        int failed = 0;
        for (int call = 0; call < 120; ++call) {
            reply = args ? app.execute_async(*script, *args) : app.execute_async(*script);
            if (!reply.is_object() || !reply.contains(flag)) {
                // Now and then the driver cannot read a script's answer ("Could not parse script
                // result"); the scripts go on from where the page is, so the call is made again.
                if (++failed > 3)
                    break;
                ++again;
                continue;
            }
            failed = 0;
            *total += reply.value(script == &up_script ? "jumps" : "steps", 0);
            height = reply.value("height", height);
            if (reply[flag] == true)
                break;
        }
        *ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!reply.is_object() || reply.value(flag, false) != true) {
            std::fprintf(stderr, "bench_memory: scrolling never reached the %s: %s\n", flag, reply.dump().c_str());
            return 1;
        }
    }
    auto const scrolled = settled(*program);
    keep_smaps("scrolled", scrolled);
    // Leaving the long chat for a short one: what the page keeps of it afterwards.
    auto const short_row = "[...document.querySelectorAll('[data-rail-item=\"chat\"]')].find(b => (b.getAttribute('aria-label') ?? '')"
                           ".startsWith(" + json(seeded->chats.back().title + ",").dump() + "))";
    app.execute("const r = " + short_row + "; if (r) r.click();");
    auto const short_drawn = "const t = document.querySelector('[data-transcript]');"
                             "return t !== null && getComputedStyle(t).visibility === 'visible' && t.innerText.includes(" +
        json(seeded->chats.back().first_prompt).dump() + ")";
    if (!app.wait_for(short_drawn, 120s)) {
        std::fprintf(stderr, "bench_memory: the short chat never drew\n");
        return 1;
    }
    auto const left = settled(*program);
    keep_smaps("short", left);
    // What the engine gives back by itself once the page has nothing to do: a minute left idle.
    std::this_thread::sleep_for(60s);
    auto const idle = sample_of(*program);
    auto const page = app.execute("return { nodes: document.getElementsByTagName('*').length,"
                                  " rows: document.querySelectorAll('[data-transcript] [data-row-key]').length }");

    print_sample("bare window", bare);
    print_sample("app, list drawn", listed);
    print_sample("app, long chat drawn", opened);
    print_sample("app, long chat scrolled end to end", scrolled);
    print_sample("app, a short chat open after it", left);
    print_sample("app, a minute later, idle", idle);
    std::printf("scrolling: %d jumps to the top in %.0f ms, %d screens down in %.0f ms (%d px); page: %d elements, %d rows drawn\n",
        jumps, up_ms, steps, down_ms, height,
        page.value("nodes", 0), page.value("rows", 0));
    if (again > 0)
        std::printf("scrolling: %d calls made again after the driver lost their answer (their steps are not counted)\n", again);
    std::printf("local history %s\n", history ? "on" : "off");
    for (auto const& [name, value] : app_env)
        std::printf("app environment: %s=%s\n", name.c_str(), value.c_str());
    std::printf("memory: %zu chats listed, one of %llu events in %llu items; sums over the program and its WebKit processes\n",
        chats, static_cast<unsigned long long>(seeded->long_chat.events), static_cast<unsigned long long>(seeded->long_chat.items));
    std::printf("  %-36s RSS %8.1f MB   PSS %8.1f MB\n", "bare window", bare.rss_mb, bare.pss_mb);
    for (auto const& [label, s] : { std::pair { "app, list drawn", &listed }, std::pair { "app, long chat drawn", &opened },
             std::pair { "app, long chat scrolled end to end", &scrolled }, std::pair { "app, a short chat open after it", &left },
             std::pair { "app, a minute later, idle", &idle } })
        std::printf("  %-36s RSS %8.1f MB   PSS %8.1f MB   ratio RSS %5.2f   PSS %5.2f\n", label, s->rss_mb, s->pss_mb,
            s->rss_mb / bare.rss_mb, s->pss_mb / bare.pss_mb);
    std::printf("  left and idle against the list drawn: RSS %5.2f   PSS %5.2f\n", idle.rss_mb / listed.rss_mb, idle.pss_mb / listed.pss_mb);
    std::printf("  goal: at most 1.20 x the bare window; left and idle at most 1.10 x the list drawn\n");
    return 0;
}

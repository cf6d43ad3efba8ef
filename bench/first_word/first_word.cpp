// bench_first_word [rounds] [pace_ms] [--program=PATH]: from a prompt to its first streamed word
// on the screen, in the real window against the stand-in daemon and its scripted agent:
//   1. in an open chat: a new empty chat is opened and drawn, the prompt is typed into its
//      composer and sent with Enter;
//   2. in a new chat: the new-chat screen comes up with this computer, the folder and the agent
//      chosen, the prompt is typed there and sent with Enter; the screen creates the chat, prompts
//      it and opens it.
// Each is timed inside the page, from the Enter key's keydown to the first animation frame whose
// document holds the answer's first words in the chat's transcript. The keys come through
// WebDriver as a person's would. The two take turns for `rounds` rounds (7 unless told); the
// agent streams one delta every `pace_ms` (30 unless told). The last lines give the CPU time the
// page's main thread ran in the 600 ms after the key (which other load on the machine hardly moves,
// so two builds compare on it in few rounds), each one's median and the ratio new / open. Goal: a
// new chat's first word within 1.2 x an open chat's.
// KEST_TRACE=1 also prints, each time, when the chat's transcript came into the document and showed,
// the hand-off's steps and layout reads, the frames drawn, and before the keys the settled page's
// frame intervals and the time an empty screen transition takes. KEST_NO_ANIMATIONS=1 runs the app
// with GTK's animations off, which the page sees as a wish for reduced motion: views then change
// without a screen transition, which shows what the transition itself costs.
//
// Run under a display: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bench_first_word

#include "support.hpp"
#include "window_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AppSession;

// The scripted agent's answer begins so; the prompts never say it.
constexpr char const* kFirstWords = "I am the";

// Starts the clock at the Enter key and stops it at the first frame that holds the answer's first
// words. Installed once the screen is ready, before the keys are sent.
constexpr char const* kWatch = R"JS(
  const words = arguments[0];
  const w = { start: 0, shown: 0, screen: 0, unveiled: 0, rows: false, steps: [], transitions: typeof document.startViewTransition === 'function' };
  window.__kestFirstWord = w;
  // The hand-off's steps, for KEST_TRACE: the create and the prompt as they leave and come back,
  // the answer's first words as they reach the page, the screen transition as it starts, runs its
  // update and is ready, and the first frame with the transcript's rows. The page's own functions
  // are wrapped once; each round's watch takes the marks.
  const mark = (what) => {
    const now = window.__kestFirstWord;
    if (now.start !== 0 && now.shown === 0) now.steps.push([what, Math.round(performance.now() - now.start)]);
  };
  if (!window.__kestWrapped) {
    window.__kestWrapped = true;
    const fetch = window.fetch;
    window.fetch = function (url, init) {
      const body = typeof init?.body === 'string' ? init.body : '';
      const method = String(url).endsWith('/gw_request') ? (/"method":"([^"]+)"/.exec(body)?.[1] ?? '') : '';
      const traced = method === 'session.create' || method === 'session.prompt' || method === 'session.attach';
      if (traced) mark(method + ' sent');
      const answer = fetch.apply(this, arguments);
      if (traced) answer.then(() => mark(method + ' answered'), () => {});
      return answer;
    };
    // Channel messages reach the page as text that it parses.
    const parse = JSON.parse;
    JSON.parse = function (text) {
      const now = window.__kestFirstWord;
      if (!now.delivered && typeof text === 'string' && text.includes(words)) { now.delivered = true; mark('first words delivered'); }
      return parse.apply(this, arguments);
    };
    // Layout reads that took more than a millisecond: the engine laid the page out there and then.
    const timed = (proto, name) => {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      if (d === undefined) return;
      const wrap = (f) => function () {
        const t = performance.now();
        const r = f.apply(this, arguments);
        const ms = performance.now() - t;
        if (ms > 1) mark('read ' + name + ' ' + ms.toFixed(0));
        return r;
      };
      if (typeof d.value === 'function') Object.defineProperty(proto, name, { ...d, value: wrap(d.value) });
      else if (d.get) Object.defineProperty(proto, name, { ...d, get: wrap(d.get) });
    };
    for (const n of ['getBoundingClientRect', 'getClientRects', 'clientWidth', 'clientHeight', 'scrollHeight', 'scrollTop', 'scrollWidth']) timed(Element.prototype, n);
    for (const n of ['offsetHeight', 'offsetWidth', 'offsetTop', 'innerText']) timed(HTMLElement.prototype, n);
    const gcs = window.getComputedStyle;
    window.getComputedStyle = function () { const t = performance.now(); const r = gcs.apply(this, arguments); const ms = performance.now() - t; if (ms > 1) mark('read style ' + ms.toFixed(0)); return r; };
    const start = document.startViewTransition;
    if (typeof start === 'function') {
      document.startViewTransition = function (update) {
        mark('transition started');
        const t = start.call(this, () => { mark('transition update'); update(); mark('transition updated'); });
        t.ready.then(() => mark('transition ready'), () => {});
        return t;
      };
    }
  }
  document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && w.start === 0) w.start = performance.now(); }, true);
  const tick = () => {
    if (w.start !== 0) (w.frames ??= []).push(Math.round(performance.now() - w.start));
    const t = document.querySelector('main[data-chat] [data-transcript]');
    if (w.start !== 0 && t !== null && w.screen === 0) w.screen = performance.now();
    if (w.start !== 0 && t !== null && w.unveiled === 0 && getComputedStyle(t).visibility === 'visible') w.unveiled = performance.now();
    if (w.start !== 0 && t !== null && !w.rows && t.querySelector('[data-row-key]') !== null) { w.rows = true; mark('rows drawn'); }
    if (w.start !== 0 && t !== null && t.textContent.includes(words)) { w.shown = performance.now(); return; }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
)JS";

// Settles the page before a round: two idle periods in a row, so that the screen's own fetches
// and first draws are over when the keys come.
constexpr char const* kSettle = R"JS(
  const done = arguments[arguments.length - 1];
  const idle = (then) => (window.requestIdleCallback ? requestIdleCallback(then, { timeout: 2000 }) : setTimeout(then, 200));
  setTimeout(() => idle(() => idle(() => done(true))), 300);
)JS";

// For KEST_TRACE, on the settled page before the keys: the intervals of 20 frames, and a screen
// transition whose update does nothing (when its update ran and when it was ready): the floor
// that a hand-off's transition starts from.
constexpr char const* kIdleFloor = R"JS(
  const done = arguments[arguments.length - 1];
  const times = [];
  const transition = () => {
    const root = document.documentElement;
    root.setAttribute('data-screen-motion', 'forward');
    const t0 = performance.now();
    let update = 0;
    const t = document.startViewTransition(() => { update = performance.now() - t0; });
    t.ready.then(() => {
      const ready = performance.now() - t0;
      t.finished.then(() => {
        root.removeAttribute('data-screen-motion');
        done('frames ' + times.slice(1).map((x, i) => Math.round(x - times[i])).join(' ') + ' ms; an empty screen transition: update at '
          + Math.round(update) + ' ms, ready at ' + Math.round(ready) + ' ms');
      });
    });
  };
  const frame = (now) => { times.push(now); if (times.length < 21) requestAnimationFrame(frame); else transition(); };
  requestAnimationFrame(frame);
)JS";

struct Options {
    std::size_t rounds = 7;
    unsigned pace_ms = 30;
    std::filesystem::path program;
};

std::optional<Options> options_of(int argc, char** argv)
{
    Options o;
    std::vector<std::string_view> plain;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg.starts_with("--program="))
            o.program = std::string(arg.substr(10));
        else if (arg.starts_with("--"))
            return std::nullopt;
        else
            plain.push_back(arg);
    }
    auto number = [](std::string_view text) -> std::optional<unsigned long> {
        char* end = nullptr;
        std::string const s(text);
        auto const n = std::strtoul(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0')
            return std::nullopt;
        return n;
    };
    if (plain.size() > 2)
        return std::nullopt;
    if (!plain.empty()) {
        auto n = number(plain[0]);
        if (!n || *n == 0 || *n > 100)
            return std::nullopt;
        o.rounds = *n;
    }
    if (plain.size() > 1) {
        auto n = number(plain[1]);
        if (!n || *n > 10000)
            return std::nullopt;
        o.pace_ms = static_cast<unsigned>(*n);
    }
    return o;
}

std::string js_string(std::string const& text) { return json(text).dump(); }

// The CPU time the main threads of the program's web processes have run, in nanoseconds: where
// the page's scripts, styles, layouts and frames run. Unlike the wall clock it hardly moves with
// other load on the machine, so two builds compare on it in fewer rounds.
std::uint64_t web_main_threads_ns(pid_t program)
{
    std::uint64_t total = 0;
    for (pid_t pid : bench::window_processes(program)) {
        if (test_support::program_of(pid).filename() != "WebKitWebProcess")
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
        std::uint64_t ns = 0;
        if (stat >> ns)
            total += ns;
    }
    return total;
}

// How long after the key the main threads' CPU time is summed: past the first word in either case,
// the same for both so that what the streaming after it costs weighs the same.
constexpr auto kCpuWindow = 600ms;

bool element_value(AppSession& app, std::string const& css, std::string const& text)
{
    auto id = test_support::element_id(app.command("POST", "/element", { { "using", "css selector" }, { "value", css } }));
    if (id.empty())
        return false;
    app.command("POST", "/element/" + id + "/click");
    app.command("POST", "/element/" + id + "/value", { { "text", text } });
    return true;
}

// Types the prompt into the composer `composer` selects once it is ready, sends it with Enter and
// answers the milliseconds from the key to the first words drawn, or nothing.
struct Timed {
    double first_word_ms;
    double cpu_ms;
};

std::optional<Timed> time_prompt(AppSession& app, pid_t program, std::string const& composer, std::string const& prompt)
{
    if (!app.wait_for("const t = document.querySelector(" + js_string(composer) + "); return t !== null && !t.disabled", 30s))
        return std::nullopt;
    app.execute_async(kSettle);
    if (std::getenv("KEST_TRACE") != nullptr) {
        auto const idle = app.execute_async(kIdleFloor);
        std::printf("  settled page: %s\n", idle.is_string() ? idle.get<std::string>().c_str() : idle.dump().c_str());
    }
    app.execute(kWatch, json::array({ kFirstWords }));
    if (!element_value(app, composer, prompt))
        return std::nullopt;
    auto const cpu_before = web_main_threads_ns(program);
    auto const key_at = std::chrono::steady_clock::now();
    if (!element_value(app, composer, "\xEE\x80\x87"))
        return std::nullopt;
    // Nothing is asked of the page until the window is over: each question runs on its main thread.
    std::this_thread::sleep_until(key_at + kCpuWindow);
    auto const cpu_ms = static_cast<double>(web_main_threads_ns(program) - cpu_before) / 1e6;
    if (!app.wait_for("return window.__kestFirstWord?.shown > 0", 30s))
        return std::nullopt;
    auto const w = app.execute("const w = window.__kestFirstWord; return [w.shown - w.start, w.screen - w.start, w.unveiled - w.start, w.transitions, w.steps, w.frames ?? []];");
    if (!w.is_array() || w.size() != 6 || !w[0].is_number())
        return std::nullopt;
    // KEST_TRACE=1: when the chat's transcript first stood in the document and first showed, and
    // the steps between.
    if (std::getenv("KEST_TRACE") != nullptr && w[1].is_number() && w[2].is_number())
        std::printf("  transcript in the document at %.0f ms, shown at %.0f ms, first words at %.0f ms (view transitions: %s)\n",
            w[1].get<double>(), w[2].get<double>(), w[0].get<double>(), w[3] == true ? "yes" : "no");
    if (std::getenv("KEST_TRACE") != nullptr && w[4].is_array() && !w[4].empty()) {
        std::string line = "   ";
        for (auto const& step : w[4])
            if (step.is_array() && step.size() == 2 && step[0].is_string() && step[1].is_number())
                line += " " + step[0].get<std::string>() + " " + std::to_string(step[1].get<long>()) + ",";
        line.pop_back();
        std::printf("%s\n", line.c_str());
        std::string frames = "    frames at";
        for (auto const& f : w[5])
            if (f.is_number())
                frames += " " + std::to_string(f.get<long>());
        std::printf("%s\n", frames.c_str());
    }
    return Timed { w[0].get<double>(), cpu_ms };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto const n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    auto const parsed = options_of(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "usage: bench_first_word [rounds 1-100] [pace_ms 0-10000] [--program=PATH]\n");
        return 2;
    }
    auto const& o = *parsed;

    test_support::TestHome home;
    if (std::getenv("KEST_NO_ANIMATIONS") != nullptr) {
        std::filesystem::create_directories(home.home() / ".config" / "gtk-3.0");
        std::ofstream(home.home() / ".config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
    }
    auto const project = home.home() / "project";
    std::filesystem::create_directories(project);
    std::map<std::string, std::string> const pace { { "GW_STREAM_PACE_MS", std::to_string(o.pace_ms) } };
    auto daemon = test_support::start_gw(home, pace);
    if (!daemon) {
        std::fprintf(stderr, "the stand-in daemon did not start\n");
        return 1;
    }
    AppSession app(home, {}, o.program);
    if (!app.started()) {
        std::fprintf(stderr, "the app did not start: %s\n", app.error().c_str());
        return 1;
    }
    if (!app.wait_for("return document.readyState === 'complete'", 30s))
        return 1;
    auto const program = bench::app_process(o.program.empty() ? test_support::built_program("vozozor_gateway_app") : o.program);
    if (!program) {
        std::fprintf(stderr, "the app's process is not among this one's children\n");
        return 1;
    }
    auto const folder = std::filesystem::canonical(project).string();

    std::vector<double> open_chat;
    std::vector<double> new_chat;
    std::vector<double> open_cpu;
    std::vector<double> new_cpu;
    for (std::size_t round = 0; round < o.rounds; ++round) {
        auto const prompt = "Round " + std::to_string(round + 1) + ": tell me about the weather in the hills";

        auto created = test_support::create_local_chat(app, project);
        if (!created.is_object() || !created.contains("id")) {
            std::fprintf(stderr, "no chat: %s\n", created.dump().c_str());
            return 1;
        }
        auto const session = created["id"].get<std::string>();
        if (!test_support::open_view(app, { { "kind", "chat" }, { "hostId", "local" }, { "sessionId", session } }))
            return 1;
        auto const composer = "main[data-chat=" + js_string("local/" + session) + "] textarea[aria-label='Message']";
        auto const in_chat = time_prompt(app, *program, composer, prompt + " (open)");
        if (!in_chat) {
            std::fprintf(stderr, "round %zu: the open chat's answer never showed\n", round + 1);
            return 1;
        }
        open_chat.push_back(in_chat->first_word_ms);
        open_cpu.push_back(in_chat->cpu_ms);

        json const preset { { "hostId", "local" }, { "workspacePath", folder }, { "vozozor", "scripted" } };
        if (!test_support::open_view(app, { { "kind", "new" }, { "preset", preset } }))
            return 1;
        auto const in_new = time_prompt(app, *program, "[data-new-chat] textarea[aria-label='Message']", prompt + " (new)");
        if (!in_new) {
            std::fprintf(stderr, "round %zu: the new chat's answer never showed\n", round + 1);
            return 1;
        }
        new_chat.push_back(in_new->first_word_ms);
        new_cpu.push_back(in_new->cpu_ms);
        std::printf("round %zu: open chat %.0f ms, new chat %.0f ms; the page's main thread ran %.0f and %.0f ms\n", round + 1,
            in_chat->first_word_ms, in_new->first_word_ms, in_chat->cpu_ms, in_new->cpu_ms);
        std::fflush(stdout);
    }

    auto const open_median = median(open_chat);
    auto const new_median = median(new_chat);
    std::printf("the page's main thread in the %lld ms after the key: open chat %.0f ms, new chat %.0f ms (medians)\n",
        static_cast<long long>(kCpuWindow.count()), median(open_cpu), median(new_cpu));
    std::printf("open chat: median %.0f ms over %zu rounds\n", open_median, open_chat.size());
    std::printf("new chat:  median %.0f ms over %zu rounds\n", new_median, new_chat.size());
    std::printf("ratio new / open: %.2f (goal <= 1.2)\n", open_median > 0 ? new_median / open_median : 0.0);
    return 0;
}

// bench_soak [--quick] [--rounds=N] [--chats=N] [--events=N] [--idle=SECONDS] [--pace-ms=N] [--no-history] [--probe] [--app-env=NAME=VALUE]...
// [--program=PATH]:
// a long session in the real window against the stand-in daemon. The chats are opened one after
// another from the sidebar, and each, while open, streams its events: prompts sent through the
// page's own bridge, which the scripted agent answers one turn after another at the pace given
// (GW_STREAM_PACE_MS of the daemon; 0 by default, as fast as it streams). Each chat is done when
// its last answer is drawn. The chats are split into rounds; after the first chat and after each
// round the memory of the app and its WebKit processes is taken once it has stopped moving, and
// once more after the idle time at the end.
//
// Defaults: 50 chats in 5 rounds, 2,000 events each, two minutes idle. `--quick` is a look in about
// a minute: 6 chats in 3 rounds, 200 events each, 10 s idle. `--no-history` turns the local history
// off, so that the app copies no chat's events in the background: what that copy costs the app's
// own process round by round is the difference. `--probe` also prints, at each sample, what the
// page holds by its own structures (elements, React fibers, query cache entries by kind).
// `--app-env` gives the app and its WebKit processes a variable, to try an engine setting.
//
// Prints each sample's processes, then as its last lines the sums, each round's ratio to the
// round before per process, and the ratio of the end to the first chat. Goals: the end at most
// 1.15 x the first chat; no process growing from one round to the next (within 2%, what settling
// leaves).
//
// Run under a display: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bench_soak

#include "seed.hpp"
#include "support.hpp"
#include "window_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t rounds = 5;
    std::size_t chats = 50;
    std::uint64_t events = 2000;
    std::chrono::seconds idle { 120 };
    unsigned pace_ms = 0;
    bool history = true;
    bool probe = false;
    std::map<std::string, std::string> app_env;
    std::filesystem::path program;
};

// Starts one chat's events while it is open: a first prompt tells how many events a turn makes,
// then the prompts for the rest are sent at once (the agent runs them one after another). Answers
// {start, turns, label} or {error}. The prompts say none of the words the scripted agent acts on.
constexpr char const* kStream = R"JS(
  const [sessionId, events, label, done] = arguments;
  const ipc = window.__KEST_IPC__;
  const page = window.__kestranePageLoad;
  const request = (method, params) => ipc.invoke('gw_request', { hostId: 'local', method, params, page });
  const record = async () => (await request('session.get', { session_id: sessionId })).session;
  const prompt = (text) => request('session.prompt', { session_id: sessionId, content: [{ type: 'text', text }] });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const text = (n) => `${label}, prompt ${n}: tell me about the weather in the hills today`;
  (async () => {
    const start = (await record()).last_seq;
    await prompt(text(1));
    let first = start;
    for (const end = performance.now() + 20000; performance.now() < end; await pause(50)) {
      const s = await record();
      if (s.state === 'idle' && s.last_seq > start) { first = s.last_seq; break; }
    }
    if (first === start) return done({ error: 'the first turn never ended' });
    const turns = Math.max(1, Math.ceil(events / (first - start)));
    for (let n = 2; n <= turns; n++) await prompt(text(n));
    done({ start, turns, answer: `You asked: \u201c${text(turns)}\u201d.` });
  })().catch((e) => done({ error: String(e) }));
)JS";

// Whether the chat's last turn has ended and its answer is on the screen, looked at for up to
// 15 s: {done, events}.
constexpr char const* kStreamed = R"JS(
  const [sessionId, start, answer, done] = arguments;
  const ipc = window.__KEST_IPC__;
  const page = window.__kestranePageLoad;
  const shown = () => (document.querySelector('[data-transcript]')?.innerText ?? '').includes(answer);
  (async () => {
    let events = 0;
    for (const end = performance.now() + 15000; performance.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      const s = (await ipc.invoke('gw_request', { hostId: 'local', method: 'session.get', params: { session_id: sessionId }, page })).session;
      events = s.last_seq - start;
      if (s.state === 'idle' && shown()) return done({ done: true, events });
    }
    done({ done: false, events });
  })().catch((e) => done({ error: String(e) }));
)JS";

// `--probe`: what the page holds at a sample, as the page's own structures tell: its elements, its
// React fibers, its query cache's entries by the key's first part (all, and those no screen
// observes) and the largest collections its components' state holds, found through React's root
// on the page's root element.
constexpr char const* kProbe = R"JS(
  const root = document.getElementById('root');
  const containerKey = Object.keys(root ?? {}).find((k) => k.startsWith('__reactContainer$'));
  let client = null;
  let fibers = 0;
  for (const stack = [root?.[containerKey ?? '']]; stack.length > 0; ) {
    const fiber = stack.pop();
    if (!fiber) continue;
    fibers++;
    if (client === null && fiber.memoizedProps?.client?.getQueryCache) client = fiber.memoizedProps.client;
    stack.push(fiber.sibling, fiber.child);
  }
  // The largest collections React's state holds (hooks' values and props), by component and place.
  const sizeOf = (v) => Array.isArray(v) ? v.length : v instanceof Map || v instanceof Set ? v.size : 0;
  const held = new Map();
  const note = (name, v) => {
    const n = sizeOf(v);
    if (n > 0) held.set(name, Math.max(held.get(name) ?? 0, n));
    if (v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Map) && !(v instanceof Set) && Object.getPrototypeOf(v) === Object.prototype)
      for (const [k, inner] of Object.entries(v)) { const m = sizeOf(inner); if (m > 0) held.set(`${name}.${k}`, Math.max(held.get(`${name}.${k}`) ?? 0, m)); }
  };
  for (const stack = [root?.[containerKey ?? '']]; stack.length > 0; ) {
    const fiber = stack.pop();
    if (!fiber) continue;
    const name = typeof fiber.type === 'function' ? (fiber.type.displayName || fiber.type.name || 'anonymous') : typeof fiber.type === 'object' && fiber.type ? (fiber.type.displayName || fiber.type.render?.name || 'object') : String(fiber.type);
    let hook = typeof fiber.type === 'function' ? fiber.memoizedState : null;
    for (let i = 0; hook && i < 100; i++, hook = hook.next) {
      note(`${name}#${i}`, hook.memoizedState);
      if (Array.isArray(hook.memoizedState) && hook.memoizedState.length === 2) note(`${name}#${i}[0]`, hook.memoizedState[0]);
    }
    stack.push(fiber.sibling, fiber.child);
  }
  const largest = Object.fromEntries([...held].sort((a, b) => b[1] - a[1]).slice(0, 12));
  const queries = {};
  for (const q of client?.getQueryCache().getAll() ?? []) {
    const name = String(q.queryKey[0]);
    const e = (queries[name] ??= [0, 0]);
    e[0]++;
    if (q.getObserversCount() === 0) e[1]++;
  }
  return { elements: document.getElementsByTagName('*').length, fibers, queries, largest };
)JS";

double growth(bench::Sample const& before, bench::Sample const& after, std::string* worst)
{
    double highest = 0;
    for (auto const& p : after.processes) {
        auto const was = std::find_if(before.processes.begin(), before.processes.end(), [&](auto const& q) { return q.pid == p.pid; });
        if (was == before.processes.end() || was->rss_mb <= 0)
            continue;
        double const ratio = p.rss_mb / was->rss_mb;
        if (ratio > highest) {
            highest = ratio;
            *worst = p.name;
        }
    }
    return highest;
}

}

int main(int argc, char** argv)
{
    Options o;
    o.program = test_support::built_program("vozozor_gateway_app");
    for (std::string_view arg : std::vector<std::string_view>(argv + 1, argv + argc)) {
        auto const value = [&](std::string_view flag) -> std::optional<std::string> {
            if (!arg.starts_with(flag))
                return std::nullopt;
            return std::string(arg.substr(flag.size()));
        };
        if (arg == "--quick") {
            o.rounds = 3;
            o.chats = 6;
            o.events = 200;
            o.idle = 10s;
        } else if (auto v = value("--rounds=")) {
            o.rounds = std::strtoull(v->c_str(), nullptr, 10);
        } else if (auto v = value("--chats=")) {
            o.chats = std::strtoull(v->c_str(), nullptr, 10);
        } else if (auto v = value("--events=")) {
            o.events = std::strtoull(v->c_str(), nullptr, 10);
        } else if (auto v = value("--idle=")) {
            o.idle = std::chrono::seconds(std::strtoull(v->c_str(), nullptr, 10));
        } else if (auto v = value("--pace-ms=")) {
            o.pace_ms = static_cast<unsigned>(std::strtoul(v->c_str(), nullptr, 10));
        } else if (arg == "--probe") {
            o.probe = true;
        } else if (arg == "--no-history") {
            o.history = false;
        } else if (auto v = value("--app-env="); v && v->find('=') != std::string::npos && v->find('=') > 0) {
            auto const equals = v->find('=');
            o.app_env[v->substr(0, equals)] = v->substr(equals + 1);
        } else if (auto v = value("--program=")) {
            o.program = *v;
        } else {
            std::fprintf(stderr, "bench_soak: unknown argument %.*s\n", static_cast<int>(arg.size()), arg.data());
            return 2;
        }
    }
    if (o.rounds == 0 || o.chats < o.rounds || o.events == 0) {
        std::fprintf(stderr, "bench_soak: at least one round, one chat a round and one event a chat\n");
        return 2;
    }

    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    test_support::TestHome home;
    // Every chat starts with one short turn, so that it is listed; the "long" chat of the seed is as
    // short as the others.
    gw::SeedPlan plan { .projects_root = home.root() / "work", .chats = o.chats, .long_chat_events = 1 };
    auto seeded = gw::seed_chats(home.gw_data_dir(), plan);
    if (!seeded) {
        std::fprintf(stderr, "bench_soak: cannot seed the daemon: %s\n", seeded.error().c_str());
        return 1;
    }
    if (!o.history) {
        std::filesystem::create_directories(home.client_data_dir() / "history");
        std::ofstream(home.client_data_dir() / "history" / "settings.json") << R"({"enabled":false})";
    }
    std::map<std::string, std::string> const pace { { "GW_STREAM_PACE_MS", std::to_string(o.pace_ms) } };
    auto daemon = test_support::start_gw(home, pace);
    if (!daemon) {
        std::fprintf(stderr, "bench_soak: the stand-in daemon did not start\n");
        return 1;
    }
    // The same pace for a daemon the app would start again itself.
    auto app_env = o.app_env;
    app_env.insert(pace.begin(), pace.end());
    test_support::AppSession app(home, app_env, o.program);
    if (!app.started()) {
        std::fprintf(stderr, "bench_soak: %s\n", app.error().c_str());
        return 1;
    }
    if (auto set = app.command("POST", "/timeouts", { { "script", 1'500'000 } }); !set.is_null())
        std::fprintf(stderr, "bench_soak: the driver kept its script time limit: %s\n", set.dump().c_str());
    auto const program = bench::app_process(o.program);
    if (!program) {
        std::fprintf(stderr, "bench_soak: the app's process is not among this one's children\n");
        return 1;
    }
    auto const rows_listed = "return document.querySelectorAll('[data-rail-item=\"chat\"]').length >= " + std::to_string(o.chats);
    if (!app.wait_for(rows_listed, 120s)) {
        std::fprintf(stderr, "bench_soak: the list never showed %zu chats\n", o.chats);
        return 1;
    }

    // Oldest first, as a user going down the list would not: any order opens every chat once.
    auto const& chats = seeded->chats;
    std::vector<std::pair<std::string, bench::Sample>> samples;
    std::size_t const per_round = o.chats / o.rounds;
    std::uint64_t events_streamed = 0;
    auto const began = Clock::now();
    for (std::size_t i = 0; i < per_round * o.rounds; ++i) {
        auto const& chat = chats[i];
        auto const row = "[...document.querySelectorAll('[data-rail-item=\"chat\"]')].find(b => (b.getAttribute('aria-label') ?? '')"
                         ".startsWith(" + json(chat.title + ",").dump() + "))";
        app.execute("const r = " + row + "; if (r) r.click();");
        auto const opened = "const t = document.querySelector('[data-transcript]');"
                            "return t !== null && getComputedStyle(t).visibility === 'visible' && t.innerText.includes(" +
            json(chat.first_prompt).dump() + ")";
        if (!app.wait_for(opened, 120s)) {
            std::fprintf(stderr, "bench_soak: chat %zu (%s) never drew\n", i + 1, chat.title.c_str());
            return 1;
        }
        auto const label = "Soak chat " + std::to_string(i + 1);
        auto const started = app.execute_async(kStream, json::array({ chat.id, o.events, label }));
        if (!started.is_object() || !started.contains("turns")) {
            std::fprintf(stderr, "bench_soak: chat %zu did not stream: %s\n", i + 1, started.dump().c_str());
            return 1;
        }
        // The turns run for a while: looked at in short calls, well inside the driver's answer time.
        json streamed;
        for (auto const limit = Clock::now() + 30min; Clock::now() < limit;) {
            streamed = app.execute_async(kStreamed, json::array({ chat.id, started["start"], started["answer"] }));
            if (streamed.is_object() && streamed.value("done", false))
                break;
        }
        if (!streamed.is_object() || !streamed.value("done", false)) {
            std::fprintf(stderr, "bench_soak: chat %zu never finished streaming: %s\n", i + 1, streamed.dump().c_str());
            return 1;
        }
        events_streamed += streamed.value("events", std::uint64_t { 0 });
        auto const probe = [&] {
            if (o.probe)
                std::fprintf(stderr, "bench_soak: the page holds %s\n", app.execute(kProbe).dump().c_str());
        };
        if (i == 0) {
            samples.emplace_back("after the first chat", bench::settled(*program));
            probe();
        }
        if ((i + 1) % per_round == 0) {
            samples.emplace_back("after round " + std::to_string((i + 1) / per_round), bench::settled(*program));
            std::fprintf(stderr, "bench_soak: round %zu done, %.0f MB\n", (i + 1) / per_round, samples.back().second.rss_mb);
            probe();
        }
    }
    auto const streaming_s = std::chrono::duration<double>(Clock::now() - began).count();
    // What stays once the page has nothing to do.
    std::this_thread::sleep_for(o.idle);
    samples.emplace_back("idle " + std::to_string(o.idle.count()) + " s after the last round", bench::sample_of(*program));

    for (auto const& [label, s] : samples)
        bench::print_sample(label.c_str(), s);
    for (auto const& [name, value] : o.app_env)
        std::printf("app environment: %s=%s\n", name.c_str(), value.c_str());
    std::printf("soak: %zu chats in %zu rounds, %llu events streamed in %.0f s (pace %u ms, local history %s); sums over the program and its WebKit processes\n",
        per_round * o.rounds, o.rounds, static_cast<unsigned long long>(events_streamed), streaming_s, o.pace_ms, o.history ? "on" : "off");
    auto const& first = samples.front().second;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        auto const& [label, s] = samples[k];
        std::printf("  %-32s RSS %8.1f MB   PSS %8.1f MB   ratio to the first chat %5.2f", label.c_str(), s.rss_mb, s.pss_mb,
            s.rss_mb / first.rss_mb);
        // Round to round: the process that grew the most since the round before.
        if (k >= 2 && label.starts_with("after round ")) {
            std::string worst;
            double const ratio = growth(samples[k - 1].second, s, &worst);
            std::printf("   round over round %5.2f (%s)", ratio, worst.c_str());
        }
        std::printf("\n");
    }
    std::printf("  goal: the end at most 1.15 x the first chat (now %.2f); no process growing round over round (within 1.02)\n",
        samples.back().second.rss_mb / first.rss_mb);
    return 0;
}

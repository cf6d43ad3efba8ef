// bench_bridge: drives the probe program's page through WebKitGTK's WebDriver and measures, inside
// the page, (1) round trips per second of `set_app_icon` (a small asynchronous command through the
// dispatcher and the run time) against a bare fetch of a small asset, and (2) the time to move a
// 1 MiB command reply against a fetch of a 1 MiB asset from the app's own scheme. For where the
// small command's time goes it also sets against the same fetch a small synchronous command
// (`telemetry_status`, answered on the main thread), a call that the shell refuses before any
// command runs (the bare cost of the `ipc:` scheme) and a call answered from the run time without
// the command table (the bare cost of the two hand-overs). Last, a channel message of about 1 MiB
// against the same 1 MiB fetch, the time 5000 small messages in a row take, and the time a message
// of 20 MB (a long chat's snapshot) takes.
//
// Run under a display: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bench_bridge [PROGRAM]
// PROGRAM is another build of the probe program to measure (a copy kept from before a change).

#include "support.hpp"

#include <cstdio>
#include <filesystem>

using namespace std::chrono_literals;

int main(int argc, char** argv)
{
    test_support::TestHome home;
    auto program = argc > 1 ? std::filesystem::path(argv[1]) : test_support::built_program("bridge_probe");
    test_support::AppSession app(home, {}, program);
    if (!app.started()) {
        std::fprintf(stderr, "bench_bridge: %s\n", app.error().c_str());
        return 1;
    }
    app.wait_for("return document.readyState === 'complete'", 20s);
    // The rounds take tens of seconds on a busy machine, past WebDriver's default 30 s for a script.
    app.command("POST", "/timeouts", {{"script", 600000}});
    // The command and the fetch take turns, a round of each at a time, so that a load that changes
    // during the run weighs on both alike; a round's figure is its mean, the run's is the median
    // of the rounds.
    auto result = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const ipc = window.__KEST_IPC__;
        const time = async (n, fn) => {
          const start = performance.now();
          for (let i = 0; i < n; i++) await fn();
          return (performance.now() - start) / n;
        };
        const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
        const rounds = async (count, n, a, b) => {
          for (let i = 0; i < 20; i++) { await a(); await b(); }   // warm up
          const as = [], bs = [], ratios = [];
          for (let r = 0; r < count; r++) {
            const x = await time(n, a), y = await time(n, b);
            as.push(x); bs.push(y); ratios.push(x / y);
          }
          return { a: median(as), b: median(bs), ratio: median(ratios) };
        };
        (async () => {
          const fav = () => fetch('/favicon.png').then(r => r.arrayBuffer());
          const refused = await rounds(10, 200, () => ipc.invoke('no_such_command').catch(() => null), fav);
          const sync = await rounds(10, 200, () => ipc.invoke('telemetry_status'), fav);
          const bare = await rounds(10, 200, () => ipc.invoke('plugin:bridge-probe|noop_rt'), fav);
          const small = await rounds(10, 200, () => ipc.invoke('set_app_icon', { state: 'idle' }), fav);
          const blob = await rounds(10, 5, () => ipc.invoke('plugin:bridge-probe|blob', { size: 1 << 20 }),
            () => fetch('/bench/blob.txt').then(r => r.text()));
          // A message of 5000 entries shaped like a chat's (about 1 MiB of JSON) on a channel, from
          // the call until the page's handler has it as a value.
          let arrived = null;
          const id = ipc.channel(() => arrived());
          const snapshotOf = (items) => new Promise((resolve, reject) => {
            arrived = resolve;
            ipc.invoke('plugin:bridge-probe|snapshot', { channel: '__CHANNEL__:' + id, items }).catch(reject);
          });
          const message = await rounds(10, 5, () => snapshotOf(5000), () => fetch('/bench/blob.txt').then(r => r.text()));
          // 5000 small messages sent from the run time one after another, as a terminal's output
          // or a gateway's events come, until the page has the last one.
          let left = 0, drained = null;
          const burst = ipc.channel(() => { if (--left === 0) drained(); });
          const stream = () => new Promise((resolve, reject) => {
            left = 5000;
            drained = resolve;
            ipc.invoke('plugin:bridge-probe|stream', { channel: '__CHANNEL__:' + burst, count: 5000 }).catch(reject);
          });
          await stream();
          const small_messages = [];
          for (let i = 0; i < 5; i++) small_messages.push(await time(1, stream));
          // A long chat's snapshot: 100,000 entries, about 20 MB.
          const large = [];
          for (let i = 0; i < 3; i++) large.push(await time(1, () => snapshotOf(100000)));
          done({ refused, sync, small, bare, blob, message, large: median(large), burst: median(small_messages) });
        })().catch(e => done({ error: String(e) }));
    )JS");
    if (!result.is_object() || result.contains("error")) {
        std::fprintf(stderr, "bench_bridge: %s\n", result.dump().c_str());
        return 1;
    }
    double small = result["small"]["a"], small_fetch = result["small"]["b"], small_ratio = result["small"]["ratio"];
    double blob = result["blob"]["a"], blob_fetch = result["blob"]["b"], blob_ratio = result["blob"]["ratio"];
    double refused_ratio = result["refused"]["ratio"], sync_ratio = result["sync"]["ratio"];
    std::printf("command bridge, measured in the page\n");
    std::printf("  refused call          %8.3f ms  (against the fetch %.2f)\n", double(result["refused"]["a"]), refused_ratio);
    std::printf("  small sync command    %8.3f ms  (against the fetch %.2f)\n", double(result["sync"]["a"]), sync_ratio);
    std::printf("  small async command   %8.3f ms  (%7.0f round trips/s)\n", small, 1000.0 / small);
    std::printf("  bare run-time reply   %8.3f ms  (against the fetch %.2f)\n", double(result["bare"]["a"]),
        double(result["bare"]["ratio"]));
    std::printf("  small asset fetch     %8.3f ms  (%7.0f/s)\n", small_fetch, 1000.0 / small_fetch);
    std::printf("  1 MiB command reply   %8.3f ms\n", blob);
    std::printf("  1 MiB asset fetch     %8.3f ms\n", blob_fetch);
    std::printf("  1 MiB channel message %8.3f ms  (5000 entries, against the fetch %.2f)\n",
        double(result["message"]["a"]), double(result["message"]["ratio"]));
    std::printf("  5000 small messages   %8.1f ms  (from the run time, median of 5)\n", double(result["burst"]));
    std::printf("  20 MB channel message %8.1f ms  (100,000 entries, median of 3)\n", double(result["large"]));
    std::printf("small command against small fetch: ratio %.2f (median of 10 rounds; goal <= 1.2)\n", small_ratio);
    std::printf("1 MiB reply against 1 MiB fetch: ratio %.2f (median of 10 rounds; goal <= 1.1)\n", blob_ratio);
    return 0;
}

// bench_bridge: drives the probe program's page through WebKitGTK's WebDriver and measures, inside
// the page, (1) round trips per second of `set_app_icon` (a small asynchronous command through the
// dispatcher and the run time) against a bare fetch of a small asset, and (2) the time to move a
// 1 MiB command reply against a fetch of a 1 MiB asset from the app's own scheme.
//
// Run under a display: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bench_bridge

#include "support.hpp"

#include <cstdio>

using namespace std::chrono_literals;

int main()
{
    test_support::TestHome home;
    test_support::AppSession app(home, {}, test_support::built_program("bridge_probe"));
    if (!app.started()) {
        std::fprintf(stderr, "bench_bridge: %s\n", app.error().c_str());
        return 1;
    }
    app.wait_for("return document.readyState === 'complete'", 20s);
    auto result = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const ipc = window.__KEST_IPC__;
        const time = async (n, fn) => {
          for (let i = 0; i < 20; i++) await fn();          // warm up
          const start = performance.now();
          for (let i = 0; i < n; i++) await fn();
          return (performance.now() - start) / n;
        };
        (async () => {
          const small = await time(2000, () => ipc.invoke('set_app_icon', { state: 'idle' }));
          const smallFetch = await time(2000, () => fetch('/favicon.png').then(r => r.arrayBuffer()));
          const blob = await time(50, () => ipc.invoke('plugin:bridge-probe|blob', { size: 1 << 20 }));
          const blobFetch = await time(50, () => fetch('/bench/blob.txt').then(r => r.text()));
          done({ small, smallFetch, blob, blobFetch });
        })().catch(e => done({ error: String(e) }));
    )JS");
    if (!result.is_object() || result.contains("error")) {
        std::fprintf(stderr, "bench_bridge: %s\n", result.dump().c_str());
        return 1;
    }
    double small = result["small"], small_fetch = result["smallFetch"];
    double blob = result["blob"], blob_fetch = result["blobFetch"];
    std::printf("command bridge, measured in the page\n");
    std::printf("  small async command   %8.3f ms  (%7.0f round trips/s)\n", small, 1000.0 / small);
    std::printf("  small asset fetch     %8.3f ms  (%7.0f/s)   ratio %.2f\n", small_fetch, 1000.0 / small_fetch,
        small / small_fetch);
    std::printf("  1 MiB command reply   %8.3f ms\n", blob);
    std::printf("  1 MiB asset fetch     %8.3f ms             ratio %.2f\n", blob_fetch, blob / blob_fetch);
    return 0;
}

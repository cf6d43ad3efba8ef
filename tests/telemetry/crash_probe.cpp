// A small program that starts telemetry the way the application does, pointed at the address it
// is given, and then either crashes on purpose or just starts and sends what the last run left.
//
//   telemetry_crash_probe <crash-report address> crash|start

#include "telemetry/telemetry.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Read at run time, so that the compiler cannot see the write below goes nowhere.
int* volatile NOWHERE = nullptr;

// The undefined-behaviour checker would stop the store before it faults, and the crash the test
// wants is the fault.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void fail_on_purpose()
{
    *static_cast<int volatile*>(NOWHERE) = 42;
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: telemetry_crash_probe <address> crash|start\n");
        return 2;
    }
    auto guard = telemetry::init({.crash_report_dsn = argv[1], .app_version = "0.1.1"});
    if (!guard) {
        std::fprintf(stderr, "no crash-report client started\n");
        return 3;
    }
    if (std::strcmp(argv[2], "crash") == 0) {
        fail_on_purpose();
        return 4;
    }
    return guard->flush(std::chrono::seconds(10)) ? 0 : 5;
}

// The memory of the real window: the app's process and its WebKit processes, summed from
// /proc/PID/smaps_rollup, and the X window checks the memory benchmarks wait on. Shared by
// bench/memory and bench/soak.
#pragma once

#include <X11/Xlib.h>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {
class AppSession;
}

namespace bench {

struct ProcessMemory {
    pid_t pid = 0;
    std::string name;
    double rss_mb = 0;
    double pss_mb = 0;
};

struct Sample {
    std::vector<ProcessMemory> processes;
    double rss_mb = 0;
    double pss_mb = 0;
};

// The program and the WebKit processes below it (web, network, and their sandbox helpers); other
// children it may have, such as ssh, are not part of the window.
std::vector<pid_t> window_processes(pid_t program);

std::optional<ProcessMemory> memory_of(pid_t pid);

// The sum over window_processes(program), each process listed.
Sample sample_of(pid_t program);

// A sample once the sum has stopped moving: the last twelve, a quarter of a second apart, within
// 1% of each other; the last one taken when it keeps moving for 30 s.
Sample settled(pid_t program);

// The window titled `title` shows a drawn page: more than a handful of colours in its pixels.
bool drawn(Display* display, char const* title);

// The app started by the driver: the process below this one that runs `binary`.
std::optional<pid_t> app_process(std::filesystem::path const& binary);

// With KEST_MEMORY_SMAPS set to a folder, each step's /proc/PID/smaps of every counted process is
// copied there (STEP-NAME.smaps), to see which mappings a step grew.
void keep_smaps(std::string const& step, Sample const& s);

// And the window as the app drew it at that step, STEP.png.
void keep_screenshot(std::string const& step, test_support::AppSession& app);

// The label, then each process of the sample on a line.
void print_sample(char const* label, Sample const& s);

}

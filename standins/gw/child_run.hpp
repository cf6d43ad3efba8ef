// Runs a helper program of the machine (`gh`, `systemctl`) to its end: found on PATH, no shell
// between, standard input from /dev/null, its output kept up to a bound, killed with its process
// group when it runs over its time limit. Blocks the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gw {

struct ChildRun {
    bool started = false;    // false: the program was not found or could not be started
    bool timed_out = false;
    int exit_code = -1;      // -1 when it ended by a signal or was killed
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds limit { 10'000 };
    std::size_t max_output = 4 << 20;
};

ChildRun run_child(std::vector<std::string> const& argv, ChildOptions const& options = {});

// The last `lines` lines of `text`, each cut to 500 bytes.
std::vector<std::string> tail_lines(std::string const& text, std::size_t lines);

} // namespace gw

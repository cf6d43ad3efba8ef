// The program's start-up, setup hook and exit.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lib {

using ContextBuilder = std::function<std::expected<shell::Context, std::string>()>;

// Runs the program: start-up, the event loop, and the exit in order (the run time stopped and its
// threads joined, the shell's objects released, queued crash reports sent). Returns the event
// loop's exit status for `main` to return; a restart asked for by the page starts the program again
// in place instead. Start-up that fails ends the process with 101 and a line on standard error.
// `build_context` is the generated application context unless a test program hands in another;
// `extra` plugins, which only test programs add, come after the program's own.
[[nodiscard]] int run(int argc, char** argv, ContextBuilder build_context = {},
    std::vector<std::unique_ptr<shell::Plugin>> extra = {});

// The setup hook, run once on the main thread when the main window exists.
void app_setup(shell::AppHandle const& app);

// Acts on the exit event only: closes every port forward.
void on_run_event(shell::AppHandle const& app, shell::RunEvent event);

// Closes every open port forward when a forwarder was ever made; makes none.
void close_port_forwards(shell::Registry const& registry);

}

// The plugins the shell is built with: the seven of the program, in registration order, then the
// shell's core plugins that the page's grants name ("app", "event", "resources", which releases the
// updater's handles, and those this program has no use for, which refuse).
#pragma once

#include "shell/shell.hpp"

#include <memory>
#include <vector>

namespace plugins {

inline constexpr char const* ORDER[] = {
    "notification", "updater", "process", "opener", "kest-push", "kest-insets", "preview-pick",
};

// The shell's core plugins, after the seven.
inline constexpr char const* CORE[] = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window",
};

std::vector<std::unique_ptr<shell::Plugin>> all();

}

// The seven plugins the shell is built with, in registration order.
#pragma once

#include "shell/shell.hpp"

#include <memory>
#include <vector>

namespace plugins {

inline constexpr char const* ORDER[] = {
    "notification", "updater", "process", "opener", "kest-push", "kest-insets", "preview-pick",
};

std::vector<std::unique_ptr<shell::Plugin>> all();

}

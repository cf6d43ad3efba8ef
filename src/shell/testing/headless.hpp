// An application without a window system, for tests of code that takes the application handle:
// its registry is the one given, it has no windows and no web views, and what it is asked to run
// on the main thread waits on GLib's default main context (which such a test seldom runs).
//
//   shell::Registry registry;
//   auto app = shell::testing::headless_app(registry);   // `registry` must outlive `app`
#pragma once

#include "shell/detail/core.hpp"

#include <memory>

namespace shell::testing {

inline AppHandle headless_app(Registry& registry)
{
    auto core = std::make_shared<AppCore>();
    // Not owned: the test keeps the registry.
    core->registry = std::shared_ptr<Registry>(std::shared_ptr<Registry> {}, &registry);
    return AppHandle(std::move(core));
}

}

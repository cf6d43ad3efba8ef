// The permission tables: which web view, showing which page, may call which command, and with
// which scope. Built once with the application configuration and read by the shell's access check
// on every call, from the main thread.
//
// The web view `main` (the app's own pages only) may call the application's commands and the
// plugin commands granted to it; the web view `preview` may call only the picker's
// "plugin:preview-pick|picked", from the app's own pages or a development server on localhost or
// 127.0.0.1. Grants name web views, never windows, so a second web view in the window `main`
// gets nothing. A name that is neither an application command nor a plugin command is let through,
// so that the dispatcher answers it with "Command {} not found": no command runs under it.
#pragma once

#include "shell/shell.hpp"

#include <memory>

namespace permissions {

std::shared_ptr<shell::AccessControl const> build();

}

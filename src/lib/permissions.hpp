// The permission tables: which web view, showing which page, may call which command.
#pragma once

#include "shell/shell.hpp"

#include <memory>

namespace permissions {

std::shared_ptr<shell::AccessControl const> build();

}

#include "lib/commands.hpp"

namespace lib {

bool command_handler(shell::Call&&) { return false; }

}

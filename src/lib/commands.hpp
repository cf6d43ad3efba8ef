// The command dispatcher: the page's application commands by name.
#pragma once

#include "shell/shell.hpp"

namespace lib {

// Takes the call and answers true when the name is one of the application's commands; answers false,
// without replying, for any other name.
bool command_handler(shell::Call&& call);

}

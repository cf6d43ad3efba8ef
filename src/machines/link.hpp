// Linking a machine's gateway to the signed-in account, as the connect commands start it: one
// attempt in the background, never awaited.
#pragma once

#include <string>

namespace shell {
class AppHandle;
}

namespace machines {

// Any thread; returns at once. Starts one attempt to link the host's gateway to the account while
// an account is signed in; does nothing while signed out.
void spawn_auto_link(shell::AppHandle const& app, std::string host_id);

}

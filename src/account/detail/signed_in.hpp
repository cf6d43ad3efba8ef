// The process-wide note of who is signed in, which the account state keeps beside the signed-in
// flag every time it changes.
#pragma once

#include "account/account.hpp"

namespace account::detail {

// Any thread. Records the user of `state` (none unless it is signed in) for `signed_in_user_id`.
void note_signed_in_user(State const& state);

}

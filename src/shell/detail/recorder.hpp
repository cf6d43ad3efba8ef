// A record of what the shell hands to its pages, for the tests that check the page can read every
// message the native side really sends. Off unless KEST_RECORD_PAGE_MESSAGES names a file at
// start-up; then each command reply, channel message and shell event is appended to it as one JSON
// line {kind, name, ...}, up to a bound, after which nothing more is written.
#pragma once

#include "shell/detail/core.hpp"

#include <string_view>

namespace shell::recording {

// Whether recording is on in this process (read once).
bool enabled();
// A call arrived from `webview`: the channels among its arguments are named after the command, so
// that what comes on them later is recorded under that name. Returns the name its reply is recorded
// under: the command's, with the gateway method it carries when it carries one.
std::string called(std::string_view webview, std::string_view name, nlohmann::json const& arguments);
// The reply to command `name` as it goes to the page.
void replied(std::string_view name, int status, std::string_view body, char const* mime);
// A message as it is delivered to `webview`.
void delivered(std::string_view webview, PageMessage const& message);

}

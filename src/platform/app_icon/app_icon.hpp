// The activity state the page reports for the application's icon. On this system the icon does not
// show it: the command accepts every valid state and changes nothing.
//
//   co_await platform::app_icon::set_app_icon(app, platform::app_icon::AppIconState::running);
#pragma once

#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <string_view>
#include <utility>

namespace platform::app_icon {

// One aggregate state of the user's chats, as the page derives it.
enum class AppIconState {
    idle,         // nothing below applies
    running,      // a chat on a reachable machine is running or has work pending
    needs_action, // a chat waits for the user (an approval, a question)
    unread,       // an idle chat has unread output
    failed,       // as unread, and one such chat ended in an error
};

// The page's words for the states, in declaration order; matched exactly.
inline constexpr std::array<std::pair<std::string_view, AppIconState>, 5> STATE_NAMES {{
    {"idle", AppIconState::idle},
    {"running", AppIconState::running},
    {"needs_action", AppIconState::needs_action},
    {"unread", AppIconState::unread},
    {"failed", AppIconState::failed},
}};

// The body of `set_app_icon`: any thread of the run time; never fails, touches nothing.
asio::awaitable<void> set_app_icon(shell::AppHandle app, AppIconState state);

}

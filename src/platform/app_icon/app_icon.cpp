#include "platform/app_icon/app_icon.hpp"

namespace platform::app_icon {

// The desktops this program runs on show no activity badge on an application's icon, so the state
// is accepted and dropped; nothing is remembered between calls.
asio::awaitable<void> set_app_icon(shell::AppHandle, AppIconState)
{
    co_return;
}

}

// The page's five history commands, all asynchronous: the reads and the size walk run on the
// blocking pool; the changes run on the command's own worker thread under the store's lock.
// Failures reach the page as the system's error text.
#pragma once

#include "lib/commands.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace history {

asio::awaitable<std::expected<lib::JsonText, std::string>> history_read(std::string host_id, std::string session_id);
asio::awaitable<std::expected<lib::JsonText, std::string>> history_status();
asio::awaitable<std::expected<void, std::string>> history_set_enabled(bool enabled);
asio::awaitable<std::expected<void, std::string>> history_forget(std::string host_id, std::string session_id);
asio::awaitable<std::expected<void, std::string>> history_clear();

}

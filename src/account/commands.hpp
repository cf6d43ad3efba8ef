// The account's page commands: status, device-code sign-in and cancel, sign-out, the session check.
// Replies are the account status JSON, keys in their order.
#pragma once

#include "account/account.hpp"
#include "lib/commands.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace account {

using Reply = std::expected<lib::JsonText, std::string>;

asio::awaitable<Reply> account_refresh(std::shared_ptr<AccountManager> manager);
asio::awaitable<Reply> account_sign_in_begin(std::shared_ptr<AccountManager> manager);
Reply account_sign_in_cancel(shell::AppHandle app, std::shared_ptr<AccountManager> manager);
asio::awaitable<Reply> account_sign_out(std::shared_ptr<AccountManager> manager);
Reply account_status(std::shared_ptr<AccountManager> manager);

}

/*
 * Turns the account manager's results into replies for the page: a status becomes JSON text, and a
 * failure sentence from signing in or out is passed on as the error.
 */
#include "account/commands.hpp"

namespace account {

namespace {

lib::JsonText text_of(AccountStatus const& status)
{
    // Compact, on one line. Invalid UTF-8 in a string, such as a user's name, becomes the
    // replacement character; the default handler would throw.
    return {status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}

asio::awaitable<Reply> account_refresh(std::shared_ptr<AccountManager> manager)
{
    co_return text_of(co_await manager->refresh());
}

asio::awaitable<Reply> account_sign_in_begin(std::shared_ptr<AccountManager> manager)
{
    auto status = co_await manager->sign_in_begin();
    if (!status)
        co_return std::unexpected(std::move(status).error());
    co_return text_of(*status);
}

Reply account_sign_in_cancel(shell::AppHandle, std::shared_ptr<AccountManager> manager)
{
    return text_of(manager->sign_in_cancel());
}

asio::awaitable<Reply> account_sign_out(std::shared_ptr<AccountManager> manager)
{
    auto status = co_await manager->sign_out();
    if (!status)
        co_return std::unexpected(std::move(status).error());
    co_return text_of(*status);
}

Reply account_status(std::shared_ptr<AccountManager> manager) { return text_of(manager->status()); }

}

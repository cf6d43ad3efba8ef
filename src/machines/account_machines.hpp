// The account's machines at the site: the list fetch with its fallback to `account_machines.json`,
// the approval of a gateway's user code, the removal of a machine, the one sentence every site
// refusal becomes, and the page's commands over them. Every view that leaves here is also sent to
// the page as "account-machines-changed".
//
//   auto view = co_await machines::refresh(app);             // never fails; problems are in .error
//   auto done = co_await machines::approve(*account, *bearer, "abcd efgh");
#pragma once

#include "account/account.hpp"
#include "gateway/manager.hpp"
#include "machines/cache.hpp"

#include <asio/awaitable.hpp>
#include <http/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace machines {

inline constexpr char const SIGN_IN_FIRST[] = "Sign in to see your account's machines";
inline constexpr char const UNKNOWN_CODE[] = "That code is unknown or has expired; run `gw login` again for a new one";

// The code as typed: ASCII letters and digits only, upper case, "XXXX-XXXX" when eight remain.
std::string normalize_code(std::string_view typed);

// The sentence for a site reply whose status is not 2xx. Never fails.
std::string refused(http::Response const& response, std::string_view site_origin);

// POST {origin}/api/machines/approve {"user_code": ...} with the session. The failure sentence.
asio::awaitable<std::expected<void, std::string>> approve(account::AccountManager const& accounts,
    account::Bearer bearer, std::string code);

// DELETE {origin}/api/machines {"id": ...}: the id trimmed and one leading "p2p:" removed.
asio::awaitable<std::expected<void, std::string>> remove(account::AccountManager const& accounts,
    account::Bearer bearer, std::string id);

// The cached record, only when it was written for this session's site and user.
std::optional<CacheFile> load_for(MachineCache const& cache, account::Bearer const& bearer);

// What a refresh reaches: the application's own set, or a test's.
struct Services {
    std::shared_ptr<account::AccountManager> account;
    std::shared_ptr<gateway::GatewayManager> gateways; // this computer's gateway is asked through it
    std::function<void(AccountMachines const&)> emit;
    std::filesystem::path cache_path;
    // The stores of the hosts the user added here, which automatic linking may take.
    std::filesystem::path pairings_path;
    std::filesystem::path ssh_hosts_path;
    std::function<std::int64_t()> wall_ms; // the system clock when unset
    std::chrono::milliseconds endpoint_limit = std::chrono::seconds(3);
};

Services services_of(shell::AppHandle const& app);

struct Refreshed {
    AccountMachines view;
    bool unauthorized = false; // the site answered 401
};

// One refresh under the refresh lock, without the event. Any coroutine.
asio::awaitable<Refreshed> refresh_quietly(Services const& services);
// The refresh, the session re-check after a 401, and the event. Never fails.
asio::awaitable<AccountMachines> refresh(Services const& services);
asio::awaitable<AccountMachines> refresh(shell::AppHandle const& app);

using Reply = std::expected<nlohmann::json, std::string>;

// The page's commands: each success is the refreshed view.
asio::awaitable<Reply> account_machines(shell::AppHandle app);
asio::awaitable<Reply> account_machine_approve(shell::AppHandle app, std::string code);
asio::awaitable<Reply> account_machine_remove(shell::AppHandle app, std::string id);

// The same bodies on a given set of services (tests).
asio::awaitable<Reply> approve_command(Services const& services, std::string code);
asio::awaitable<Reply> remove_command(Services const& services, std::string id);

}

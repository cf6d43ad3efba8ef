// The site settings' page commands: `backend_config` and `backend_config_set`, which checks and
// saves new values, signs out of a site that changed, announces "backend-changed" and has the
// peer-to-peer gateways dial again.
#pragma once

#include "backend/backend.hpp"
#include "lib/commands.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace account {
class AccountManager;
}

namespace shell {
class AppHandle;
}

namespace backend {

using Reply = std::expected<lib::JsonText, std::string>;

Reply backend_config();
asio::awaitable<Reply> backend_config_set(shell::AppHandle app, std::optional<std::string> site_origin,
    std::optional<std::string> relay_url);

// The command's steps on `manager` (its hooks send the event and the redial), with `backend.json` at `path`.
asio::awaitable<std::expected<BackendConfig, std::string>> set_config(std::shared_ptr<account::AccountManager> manager,
    std::filesystem::path path, std::optional<std::string> site_origin, std::optional<std::string> relay_url);

}

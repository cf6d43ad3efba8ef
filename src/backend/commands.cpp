/*
 * Reads and changes the site and relay addresses in force. For a change, set_config checks both
 * arguments, merges them into the stored file, saves it, ends a session that belongs to another
 * site, and then makes the new settings current and tells the rest of the program. The order
 * matters: a bad argument or a failed save returns before the account or the current settings are
 * touched.
 */
#include "backend/commands.hpp"

#include "account/account.hpp"
#include "logging/log.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "shell/shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

namespace backend {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("backend");
    return log;
}

// No value, an empty string and pure white space count alike, since all_of holds for an empty
// range. The character is taken as unsigned because isspace is undefined for negative values.
bool blank(std::optional<std::string> const& text)
{
    if (!text)
        return true;
    return std::ranges::all_of(*text, [](unsigned char c) { return std::isspace(c); });
}

lib::JsonText text_of(BackendConfig const& config) { return {to_json(config).dump()}; }

}

Reply backend_config() { return text_of(config()); }

asio::awaitable<std::expected<BackendConfig, std::string>> set_config(std::shared_ptr<account::AccountManager> manager,
    std::filesystem::path path, std::optional<std::string> site_origin, std::optional<std::string> relay_url)
{
    // 1-2. The arguments, the site's first.
    std::optional<std::string> site;
    // Blank is not an error: `site` stays empty, and storing that empty value below clears the
    // file's own entry.
    if (!blank(site_origin)) {
        auto normal = normalize("Site URL", *site_origin);
        if (!normal)
            co_return std::unexpected(std::move(normal).error());
        site = std::move(*normal);
    }
    std::optional<std::string> relays;
    if (!blank(relay_url)) {
        auto normal = normalize_list("Relay URL", *relay_url);
        if (!normal)
            co_return std::unexpected(std::move(normal).error());
        relays = std::move(*normal);
    }

    // 3-5. The file afresh, with the values the environment does not supply.
    auto const old = config();
    auto file = load_file(path);
    // A value supplied by the environment leaves the stored one as it was, although the argument
    // has still been checked above.
    if (old.site_origin.source != BackendSource::env)
        file.site_origin = site;
    if (old.relay_url.source != BackendSource::env)
        file.set_relays(relays);
    auto const fresh = resolve_all(file);
    // The resolved values are compared, not the arguments: saving the same site again gives false
    // here, so nobody is signed out.
    bool const site_changed = fresh.site_origin.value != old.site_origin.value;
    bool const relays_changed = fresh.relay_url.value != old.relay_url.value;

    // The file is written before anything else changes: a save that fails leaves the account and
    // the settings in force as they were.
    if (auto saved = save_file(path, file); !saved)
        co_return std::unexpected(std::move(saved).error());

    // 6. A site that changed ends the session of the old one.
    if (site_changed && manager) {
        auto const reason = "Signed out of " + host_of(old.site_origin.value) + ": the server changed.";
        auto const before = manager->snapshot();
        // Leaving a live session is awaited, while a sign-in still under way is simply replaced.
        if (before.kind == account::Snapshot::Kind::signed_in) {
            account::State next = account::SignedOut {reason};
            auto left = co_await manager->leave(std::move(next));
            manager->announce(left.status, "signed out: site changed");
        } else if (before.kind == account::Snapshot::Kind::signing_in) {
            auto status = manager->replace(account::SignedOut {reason});
            manager->announce(status, "sign-in cancelled: site changed");
        }
    }

    // 8-10.
    replace_current(fresh);
    LOG()->info("backend changed site={} relay={} site_changed={} relay_changed={}", fresh.site_origin.value,
        fresh.relay_url.value, site_changed, relays_changed);
    auto hooks = manager ? manager->hooks() : account::Hooks {};
    if (hooks.emit) {
        // The settings are saved and in force by now, so an event that cannot be sent is logged
        // and the command still succeeds.
        if (auto sent = hooks.emit("backend-changed", nlohmann::json(to_json(fresh))); !sent)
            LOG()->warn("failed to emit backend-changed err={}", sent.error());
    }
    // 11. The redial runs on its own.
    if ((site_changed || relays_changed) && hooks.redial_p2p) {
        // The closure carries its own copy of the hook, because `hooks` is gone once this
        // coroutine returns, perhaps before the redial finishes.
        asio::co_spawn(asio::make_strand(rt::executor()), [redial = hooks.redial_p2p]() -> asio::awaitable<void> {
            co_await redial();
        }, rt::log_failure("backend"));
    }
    co_return fresh;
}

asio::awaitable<Reply> backend_config_set(shell::AppHandle app, std::optional<std::string> site_origin,
    std::optional<std::string> relay_url)
{
    auto manager = app.registry().find<account::AccountManager>();
    auto path = file_path();
    auto result = co_await set_config(std::move(manager), std::move(path), std::move(site_origin), std::move(relay_url));
    if (!result)
        co_return std::unexpected(std::move(result).error());
    co_return text_of(*result);
}

}

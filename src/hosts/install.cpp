/*
 * Takes an alias through checking, provisioning over ssh and recording, and answers with JSON in
 * success and failure alike. The inner step touches just the remote machine and returns what it
 * found; the outer one derives the host id from the printed pairing, refuses a clash, then writes
 * both stores and registers the endpoint. Nothing is stored until provisioning has succeeded and
 * the pairing has been read. Outside effects such as provisioning, registration and store paths
 * come in through the dependencies, so the same flow runs with replacements.
 */
#include "hosts/install.hpp"

#include "backend/backend.hpp"
#include "gateway/compat.hpp"
#include "hosts/data_dir.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"
#include "rt/runtime.hpp"
#include "ssh/provision_shell.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hosts {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("hosts");
    return log;
}

// For failures that an interactive ssh session would not help with; provisioning errors carry
// their own flag and are passed on as they are.
provision::RemoteError plain(std::string message)
{
    return provision::RemoteError { std::move(message), false };
}

nlohmann::json host_error(provision::RemoteError const& error)
{
    return nlohmann::json { { "message", error.message }, { "needs_interactive", error.needs_interactive } };
}

nlohmann::json optional_text(std::optional<std::string> const& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}

std::expected<void, provision::RemoteError> validate_alias(std::string_view alias)
{
    // Must come before the look at the first character, since front() on an empty view is
    // undefined.
    if (alias.empty())
        return std::unexpected(plain("alias must not be empty"));
    if (alias.front() == '-')
        return std::unexpected(plain(fmt::format(
            "alias `{}` must not start with `-` \u2014 it would be parsed as an ssh option instead of a hostname", alias)));
    bool const allowed = std::ranges::all_of(alias, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'
            || c == '@' || c == ':';
    });
    if (!allowed)
        return std::unexpected(plain(fmt::format(
            "alias `{}` contains characters not allowed in an ssh alias/hostname (allowed: letters, digits, `.`, `-`, `_`, `@`, `:`)",
            alias)));
    return {};
}

InstallDeps InstallDeps::program(std::shared_ptr<account::AccountManager> account)
{
    InstallDeps deps;
    deps.provision = [](provision::RemoteShell& shell, provision::ProvisionOptions options) {
        return provision::provision(shell, std::move(options));
    };
    deps.version = [] { return gateway::expected_gw_version(); };
    // A relay that came from the fallback is left unset, so provisioning receives an address only
    // when one was configured.
    auto const config = backend::config();
    if (config.relay_url.source != backend::BackendSource::fallback)
        deps.relay_url = config.relay_url.value;
    deps.pairings = client_data_dir() / "pairings.json";
    deps.ssh_hosts = client_data_dir() / "ssh_hosts.json";
    // The callback holds its own share of the account manager, which therefore lives at least as
    // long as these dependencies.
    deps.register_for_dial = [account](account::RelayEndpoint endpoint) { return account->register_for_dial(std::move(endpoint)); };
    return deps;
}

// The dependencies are taken by reference and used after suspensions, so the caller must keep them
// alive until this coroutine finishes.
asio::awaitable<std::expected<Installed, provision::RemoteError>> install_host(std::string alias, InstallDeps const& deps)
{
    // 1-2.
    alias = std::string(pairings::trim_whitespace(alias));
    // The alias is checked after trimming, so "  devbox  " passes and "   " counts as empty. This
    // comes before the version lookup and before any ssh is started.
    auto checked = validate_alias(alias);
    if (!checked)
        co_return std::unexpected(checked.error());
    // 3-4.
    provision::ProvisionOptions options;
    options.version = co_await deps.version();
    options.relay_url = deps.relay_url;
    options.allow_detached = false;
    options.allow_upgrade = true;
    options.enable_p2p = true;
    // 5-7. The master goes before the result is looked at, whatever it is.
    auto master = co_await ssh::ProvisionMaster::open(alias);
    // Stays empty when the master could not be opened. That is no failure: provisioning still
    // runs, with a shell that has no control socket.
    std::optional<std::filesystem::path> control;
    if (master)
        control = master->socket();
    ssh::SshShell shell(alias, control);
    auto outcome = co_await deps.provision(shell, std::move(options));
    if (master)
        co_await master->close();
    master.reset();
    // 8-10.
    if (!outcome)
        co_return std::unexpected(outcome.error());
    // Logged before the pairing check, so an install that printed no pairing still leaves a trace.
    // The pairing string is not part of the line.
    LOG()->info("installed gateway over ssh alias={} installed_binary={}", alias, outcome->installed_binary);
    if (!outcome->pairing)
        co_return std::unexpected(plain(fmt::format("`gw p2p --enable` on {} did not print a pairing string", alias)));
    co_return Installed { alias, *outcome->pairing, outcome->data_dir, outcome->probe, outcome->installed_binary };
}

// The dependencies are taken by value: this coroutine's frame owns them, which keeps the reference
// given to the install step valid.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> install_and_record(std::string alias, InstallDeps deps)
{
    auto installed = co_await install_host(std::move(alias), deps);
    if (!installed)
        co_return std::unexpected(host_error(installed.error()));
    // 1.
    auto host_id = pairings::host_id_of(installed->pairing);
    if (!host_id)
        co_return std::unexpected(host_error(
            plain(fmt::format("{} printed a pairing string Kestrane can't read: {}", installed->alias, host_id.error()))));
    // The machine's own printout names the host id: it may not take over another machine's entry.
    auto const known = ssh_hosts::SshHostStore::load(deps.ssh_hosts);
    // The same alias passes, so a machine can be installed again. If the id is stored under
    // `devbox`, an install as `other` that prints that id stops here, before either store is
    // written.
    if (auto it = known.find(*host_id); it != known.end() && it->second.alias != installed->alias)
        co_return std::unexpected(host_error(plain(fmt::format(
            "{} printed the pairing of {}, which is already installed as `{}` \u2014 refusing to replace it; forget that machine first",
            installed->alias, *host_id, it->second.alias))));
    // 2-3. Blocking file work, off the asynchronous workers.
    auto job = [deps, id = *host_id, ins = *installed]() -> std::expected<void, std::string> {
        // The pairing goes first, and the SSH host entry is attempted only if that save succeeded.
        // The job works on its own copies, as it runs on another thread.
        auto saved = pairings::PairingStore(deps.pairings).save(id, ins.pairing);
        if (!saved)
            return saved;
        return ssh_hosts::SshHostStore(deps.ssh_hosts).save(id, ssh_hosts::SshHost { ins.alias, ins.data_dir });
    };
    auto stored = co_await rt::spawn_blocking(std::move(job));
    if (!stored)
        co_return std::unexpected(host_error(plain(stored.error())));
    // 4. Never fails the command.
    if (auto endpoint = account::RelayEndpoint::gateway_of_host(*host_id); endpoint && deps.register_for_dial)
        co_await deps.register_for_dial(std::move(*endpoint));
    // 5.
    std::string addr = *host_id;
    // The reply's address is the bare endpoint id: "p2p:ab12..." becomes "ab12...". The loop also
    // removes a repeated prefix.
    while (addr.starts_with("p2p:"))
        addr.erase(0, 4);
    nlohmann::json reply;
    reply["host_id"] = *host_id;
    reply["addr"] = addr;
    // A value the probe did not find is sent as null, so the keys are present in every reply.
    reply["probe"] = nlohmann::json { { "reachable", installed->probe.reachable }, { "uname_sm", optional_text(installed->probe.uname_sm) },
        { "gw_version", optional_text(installed->probe.gw_version) }, { "gw_live", installed->probe.gw_live } };
    reply["installed_binary"] = installed->installed_binary;
    co_return reply;
}

asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> host_install(std::shared_ptr<account::AccountManager> account,
    std::string alias)
{
    auto deps = InstallDeps::program(std::move(account));
    co_return co_await install_and_record(std::move(alias), std::move(deps));
}

}

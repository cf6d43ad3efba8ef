/*
 * Turns the program's arguments into one Command value, or into an error text for the user. The
 * environment is read in one place and passed on as a value, so the choice of data directory can
 * be tested without changing the process. Parsing settles the verb first, then walks the options
 * that verb accepts, and fills in the default directory last. The first problem found ends the
 * parse.
 */
#include "cli.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "faults.hpp"
#include "ssh_proxy.hpp"

namespace gw {

// An unset variable stays nullopt and an empty one becomes an empty string, a difference
// default_data_dir relies on.
Environment Environment::current()
{
    Environment environment;
    if (char const* value = std::getenv("GW_DATA_DIR"))
        environment.gw_data_dir = value;
    if (char const* value = std::getenv("HOME"))
        environment.home = value;
    return environment;
}

// Empty values are treated differently: an empty GW_DATA_DIR selects ".", while an empty HOME
// counts as unset and gives "./.local/share/vozozor-gateway".
std::filesystem::path default_data_dir(Environment const& environment)
{
    if (environment.gw_data_dir)
        return environment.gw_data_dir->empty() ? std::filesystem::path(".") : std::filesystem::path(*environment.gw_data_dir);
    std::filesystem::path home = environment.home && !environment.home->empty() ? *environment.home : ".";
    return home / ".local/share/vozozor-gateway";
}

std::string usage()
{
    return "usage:\n"
           "  gw --version\n"
           "  gw serve [--data-dir DIR] [--faults JSON] [--relay-url URL]...\n"
           "  gw pipe [--data-dir DIR]\n"
           "  gw ssh-proxy --socket PATH HOST_ID\n"
           "  gw self-update (--from-self [--when-idle] | --artifact PATH) [--data-dir DIR]\n"
           "  gw service install [--data-dir DIR]\n"
           "  gw service uninstall [--data-dir DIR]\n"
           "  gw p2p --enable [--data-dir DIR] [--relay-url URL]... [--account-client ID]...\n";
}

namespace {

// One "--name value" or "--name=value" option; nothing when `args[i]` is not `--name`.
std::optional<std::expected<std::string, std::string>> option_value(std::vector<std::string> const& args, std::size_t& i,
    std::string_view name)
{
    // The result has three states: nullopt for some other argument, an error for a missing value,
    // else the value. The two-argument form moves `i` onto the value, so the caller's loop steps
    // past it.
    std::string_view const arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size())
            return std::unexpected(fmt::format("{} needs a value", name));
        return args[++i];
    }
    // The character after the name must be "=", so "--data-dirs" does not pass for "--data-dir".
    // "--data-dir=" yields an empty string, which the caller judges.
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
        return std::string(arg.substr(name.size() + 1));
    return std::nullopt;
}

} // namespace

std::expected<Command, std::string> parse_command_line(std::vector<std::string> const& args, Environment const& environment)
{
    if (args.empty())
        return std::unexpected("no command given");
    auto const& verb = args[0];
    if (verb == "--version" && args.size() == 1)
        return ShowVersion {};
    if ((verb == "--help" || verb == "-h" || verb == "help") && args.size() == 1)
        return ShowHelp {};
    // Handled before the shared loop because its arguments, a socket and a host id, have their own
    // parser, which gets everything after the verb.
    if (verb == "ssh-proxy") {
        auto options = parse_ssh_proxy(std::vector<std::string>(args.begin() + 1, args.end()));
        if (!options)
            return std::unexpected(std::move(options).error());
        return std::move(*options);
    }
    // Past this check the verb is one of three, which the final return depends on. "--version" or
    // "--help" with further arguments also ends up here as unknown.
    if (verb != "serve" && verb != "pipe" && verb != "p2p")
        return std::unexpected(fmt::format("unknown command: {}", verb));

    std::optional<std::filesystem::path> data_dir;
    nlohmann::json faults = nlohmann::json::object();
    std::vector<std::string> relay_urls;
    std::vector<std::string> account_clients;
    bool enable = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The `if` tests whether the option was present, and `!*value` whether its value was
        // missing. A repeated --data-dir replaces the earlier one, while --relay-url and
        // --account-client add to their lists.
        if (auto value = option_value(args, i, "--data-dir")) {
            if (!*value)
                return std::unexpected(value->error());
            if ((*value)->empty())
                return std::unexpected("--data-dir needs a directory");
            data_dir = **value;
            continue;
        }
        if (verb == "serve") {
            if (auto value = option_value(args, i, "--faults")) {
                if (!*value)
                    return std::unexpected(value->error());
                // With exceptions turned off, bad JSON comes back as a discarded value instead of
                // a throw.
                faults = nlohmann::json::parse(**value, nullptr, false);
                if (faults.is_discarded())
                    return std::unexpected("--faults: not JSON");
                // Only the verdict is used here; the options carry the JSON object itself.
                if (auto checked = parse_faults(faults); !checked)
                    return std::unexpected(fmt::format("--faults: {}", checked.error()));
                continue;
            }
        }
        if (verb == "serve" || verb == "p2p") {
            if (auto value = option_value(args, i, "--relay-url")) {
                if (!*value)
                    return std::unexpected(value->error());
                relay_urls.push_back(**value);
                continue;
            }
        }
        if (verb == "p2p") {
            // A plain switch compared whole, so "--enable=1" is refused as unknown.
            if (args[i] == "--enable") {
                enable = true;
                continue;
            }
            if (auto value = option_value(args, i, "--account-client")) {
                if (!*value)
                    return std::unexpected(value->error());
                account_clients.push_back(**value);
                continue;
            }
        }
        // Reached when no branch above took the argument, including options that belong to another
        // verb, such as --faults after `pipe`.
        return std::unexpected(fmt::format("unknown option for gw {}: {}", verb, args[i]));
    }

    auto dir = data_dir.value_or(default_data_dir(environment));
    if (verb == "serve")
        return ServeOptions { std::move(dir), std::move(faults), std::move(relay_urls) };
    if (verb == "p2p") {
        // Checked after the loop, so --enable may stand anywhere among the options and an unknown
        // option is reported first.
        if (!enable)
            return std::unexpected("gw p2p needs --enable");
        return P2pOptions { std::move(dir), std::move(relay_urls), std::move(account_clients) };
    }
    return PipeOptions { std::move(dir) };
}

} // namespace gw

/*
 * Turns the arguments into a CommandLine, or into one message about the first thing found wrong.
 * Arguments are taken in pairs, an option and its value, and each pair is checked as it is met.
 * What must be present is checked after the last pair, so a bad value is reported before a missing
 * option.
 */
#include "cli.hpp"

#include <charconv>

namespace relay {

namespace {

std::expected<asio::ip::tcp::endpoint, std::string> parse_listen(std::string const& text)
{
    // The last colon splits off the port, since an IPv6 address has colons of its own:
    // "[::1]:3340" gives "[::1]" and "3340".
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return std::unexpected("--listen wants ADDRESS:PORT, not \"" + text + "\"");
    auto host = text.substr(0, colon);
    // The address parser wants the bare address, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::error_code ec;
    // This parses numeric addresses and looks no names up, so "localhost" is refused.
    auto address = asio::ip::make_address(host, ec);
    if (ec)
        return std::unexpected("--listen wants an IP address, not \"" + host + "\"");
    unsigned port = 0;
    auto digits = text.substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must use up the whole text: "80x" stops early and is refused, as are a minus sign
    // and an overflow. Port 0 passes and leaves the choice to the system.
    if (error != std::errc {} || end != digits.data() + digits.size() || port > 65535)
        return std::unexpected("--listen wants a port from 0 to 65535, not \"" + digits + "\"");
    return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string const& option, std::string const& text)
{
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Zero is refused, and the upper limit is one day, 86400000 milliseconds.
    if (error != std::errc {} || end != text.data() + text.size() || value <= 0 || value > 24LL * 3600 * 1000)
        return std::unexpected(option + " wants a number of milliseconds, not \"" + text + "\"");
    return std::chrono::milliseconds(value);
}

}

std::expected<CommandLine, std::string> parse_command_line(std::vector<std::string> const& args)
{
    CommandLine line;
    bool listen_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& option = args[i];
        // This comes before the option is recognised, so even an unknown option in last place is
        // told that it needs a value.
        if (i + 1 >= args.size())
            return std::unexpected(option.starts_with("--") ? option + " needs a value" : "unexpected argument \"" + option + "\"");
        auto const& value = args[++i];
        if (option == "--listen") {
            auto listen = parse_listen(value);
            if (!listen)
                return std::unexpected(listen.error());
            // A repeated --listen replaces the earlier one, whereas a second --admit is an error
            // and --admit-id and --authority add up.
            line.listen = *listen;
            listen_given = true;
        } else if (option == "--admit") {
            if (line.admit_file)
                return std::unexpected(std::string("--admit may be given once"));
            line.admit_file = value;
        } else if (option == "--admit-id") {
            auto id = p2p::PublicKey::parse(value);
            if (!id)
                return std::unexpected("--admit-id " + value + ": " + id.error());
            line.admit_ids.push_back(*id);
        } else if (option == "--authority") {
            // A space, tab, slash or at sign would mean a URL or user part instead of a bare host,
            // with or without a port.
            if (value.empty() || value.find_first_of(" /@\t") != std::string::npos)
                return std::unexpected("--authority wants HOST or HOST:PORT, not \"" + value + "\"");
            line.authorities.push_back(value);
        } else if (option == "--ping-interval-ms") {
            auto duration = parse_duration(option, value);
            if (!duration)
                return std::unexpected(duration.error());
            line.ping_interval = *duration;
        } else if (option == "--silence-limit-ms") {
            auto duration = parse_duration(option, value);
            if (!duration)
                return std::unexpected(duration.error());
            line.silence_limit = *duration;
        } else {
            return std::unexpected("unknown option \"" + option + "\"");
        }
    }
    if (!listen_given)
        return std::unexpected(std::string("--listen is required"));
    // An admission file counts here by its name alone; it is not opened while parsing.
    if (!line.admit_file && line.admit_ids.empty())
        return std::unexpected(std::string("give --admit FILE or --admit-id ID: a relay admits no one by default"));
    return line;
}

std::string usage()
{
    return "usage: kest_relay --listen ADDRESS:PORT (--admit FILE | --admit-id ID)... [--authority HOST[:PORT]]...\n"
           "                  [--ping-interval-ms N] [--silence-limit-ms N]\n"
           "The admission file holds one endpoint id per line; it is read again when it changes and on SIGHUP.\n";
}

}

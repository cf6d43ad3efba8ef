#include "dsn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace gw_telemetry::detail {

namespace {

// all_of is true for an empty range, so the empty text is ruled out first.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool has_space_or_control(std::string_view text)
{
    // The byte is taken as unsigned: as a signed char, a byte from 0x80 up would be negative and
    // count as a control character.
    return std::ranges::any_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// "localhost" (any case, also with a final dot), an address of 127.0.0.0/8, or [::1].
bool is_this_computer(std::string_view host)
{
    std::string lower(host);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "localhost." || lower == "[::1]")
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, lower.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

}

std::expected<Dsn, std::string> Dsn::parse(std::string_view text)
{
    if (has_space_or_control(text))
        return std::unexpected(std::string("the address holds white space or a control character"));
    Dsn dsn;
    auto sep = text.find("://");
    if (sep == std::string_view::npos)
        return std::unexpected(std::string("the address has no scheme"));
    dsn.scheme = std::string(text.substr(0, sep));
    if (dsn.scheme != "http" && dsn.scheme != "https")
        return std::unexpected("the scheme " + dsn.scheme + " is not http or https");
    auto rest = text.substr(sep + 3);
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::unexpected(std::string("the address has a query or a fragment"));

    auto at = rest.find('@');
    auto slash = rest.find('/');
    // An @ after the first slash belongs to the path and does not end a key.
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
        return std::unexpected(std::string("the address has no key"));
    auto keys = rest.substr(0, at);
    auto colon = keys.find(':');
    dsn.public_key = std::string(keys.substr(0, colon));
    if (colon != std::string_view::npos)
        dsn.secret_key = std::string(keys.substr(colon + 1));
    if (dsn.public_key.empty())
        return std::unexpected(std::string("the address has an empty key"));

    rest = rest.substr(at + 1);
    slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(std::string("the address has no project"));
    auto authority = rest.substr(0, slash);
    auto path = rest.substr(slash);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(std::string("the address has an unclosed IPv6 host"));
        // The brackets stay part of the host, since both the URL and the comparison with [::1]
        // need them.
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::unexpected(std::string("the address has text after its IPv6 host"));
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    // The keys end at the first @, so a second one lands in the host and is refused here.
    if (host.empty() || (!host.starts_with('[') && host.find_first_of("@[]") != std::string_view::npos))
        return std::unexpected(std::string("the address has no host"));
    // The second condition catches a colon with nothing after it, where port is empty as if none
    // was given. Digits and length are checked before stoul, so that it can neither throw nor
    // overflow: 70000 gets through to the range check and fails there.
    if (!port.empty() || authority.ends_with(':')) {
        if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0
            || std::stoul(std::string(port)) > 65535)
            return std::unexpected(std::string("the address has an invalid port"));
    }
    dsn.host = std::string(host);
    dsn.port = std::string(port);
    // Reports carry what a crash left behind; they cross the network only over TLS. Plain http
    // stays on this computer (a local relay or a test server).
    if (dsn.scheme == "http" && !is_this_computer(dsn.host))
        return std::unexpected("the address uses http for " + dsn.host + ", which is not this computer; use https");

    // The path starts with a slash, so one is always found. /42 leaves an empty path, while /42/
    // has an empty project and is refused.
    auto last = path.rfind('/');
    dsn.project_id = std::string(path.substr(last + 1));
    if (dsn.project_id.empty())
        return std::unexpected(std::string("the address has no project"));
    dsn.path = std::string(path.substr(0, last));
    return dsn;
}

std::string Dsn::envelope_url() const
{
    std::string url = scheme + "://" + host;
    if (!port.empty())
        url += ":" + port;
    return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const
{
    std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
    if (!secret_key.empty())
        value += ", sentry_secret=" + secret_key;
    return value;
}

}

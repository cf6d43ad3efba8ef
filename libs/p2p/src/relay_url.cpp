/*
 * Parses an absolute URL into one normal form, so that different spellings of the same relay end
 * up as the same text. parse() refuses unwanted characters first, then cuts the text into scheme,
 * authority and tail, normalises host and port, and joins the parts again. The other methods rely
 * on that form: host_for_lookup() expects an IPv6 host in brackets, and is_loopback() expects
 * lowercase names and canonical addresses.
 */
#include "p2p/relay_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace p2p {

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
// count as control characters.
bool forbidden_in_host(char c)
{
    static constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
    return static_cast<unsigned char>(c) < 0x21 || c == 0x7f || FORBIDDEN.find(c) != std::string_view::npos;
}

// 0 means that the scheme has no known default; parse() then keeps any port that was written.
std::uint16_t default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return 0;
}

}

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text)
{
    // Runs over the whole text before it is split, so the later steps deal with printable ASCII
    // only, in the path and query too.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return std::unexpected(std::string("spaces and control characters are not allowed"));
        if (u >= 0x80)
            return std::unexpected(std::string("only ASCII characters are allowed (write host names in punycode)"));
        if (c == '\\')
            return std::unexpected(std::string("backslashes are not allowed"));
    }

    // The scheme.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::unexpected(std::string("not an absolute URL (no scheme)"));
    RelayUrl url;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::unexpected(std::string("not an absolute URL (bad scheme)"));
        url.m_scheme.push_back(lower(c));
    }
    // This also catches a host and port without a scheme: in "localhost:80" the part before the
    // colon passes as a scheme, but no "//" follows.
    if (text.substr(colon, 3) != "://")
        return std::unexpected(std::string("the scheme must be followed by \"//\" and a host"));
    auto rest = text.substr(colon + 3);

    // The authority runs to the first "/", "?" or "#".
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    // The tail keeps its leading "/", "?" or "#", which the path step below needs to tell a path
    // from a query.
    auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string("user names and passwords are not allowed"));

    std::string_view host_text;
    std::string_view port_text;
    bool has_port = false;
    // Brackets are handled first because the colons inside an IPv6 address would otherwise be
    // taken for the start of a port.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(std::string("unclosed IPv6 address"));
        std::string literal(authority.substr(1, close - 1));
        in6_addr address {};
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1)
            return std::unexpected("not a valid IPv6 address: " + literal);
        // Printing the parsed address again gives one spelling: "0:0::1" becomes "::1".
        char canonical[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &address, canonical, sizeof(canonical));
        url.m_host = std::string("[") + canonical + "]";
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::unexpected(std::string("unexpected text after the IPv6 address"));
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        auto port_colon = authority.find(':');
        host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(port_colon + 1);
        }
        if (host_text.empty())
            return std::unexpected(std::string("the host is empty"));
        for (char c : host_text) {
            if (forbidden_in_host(c))
                return std::unexpected(std::string("the host holds a character that is not allowed: '") + c + "'");
            url.m_host.push_back(lower(c));
        }
        // A host whose last label is a number is an IPv4 address and must be a plain dotted quad.
        std::string_view labels(url.m_host);
        // The final dot is left out only for finding the last label. The check below gets the
        // whole host, so "1.2.3.4." is refused.
        if (labels.ends_with('.'))
            labels.remove_suffix(1);
        auto last_dot = labels.rfind('.');
        auto last_label = last_dot == std::string_view::npos ? labels : labels.substr(last_dot + 1);
        // For "1.2.3" the last label is "3", so the host counts as numeric and fails for want of a
        // fourth part. The host is already lowercase, so testing for "0x" covers "0X" too.
        bool numeric = !last_label.empty()
            && (std::all_of(last_label.begin(), last_label.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })
                || last_label.starts_with("0x"));
        if (numeric) {
            in_addr address {};
            if (inet_pton(AF_INET, url.m_host.c_str(), &address) != 1)
                return std::unexpected("not a valid IPv4 address: " + url.m_host);
        }
    }

    url.m_port = default_port(url.m_scheme);
    bool explicit_port = false;
    // A colon with nothing after it counts as no port.
    if (has_port && !port_text.empty()) {
        // With at most five characters, all digits, std::stoul can neither throw nor overflow.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::unexpected("not a valid port: " + std::string(port_text));
        unsigned long value = std::stoul(std::string(port_text));
        if (value > 65535)
            return std::unexpected("not a valid port: " + std::string(port_text));
        // A port equal to the default is dropped from the authority: "00443" with https is 443 and
        // disappears. Without a known default even port 0 is written out.
        explicit_port = value != default_port(url.m_scheme) || default_port(url.m_scheme) == 0;
        url.m_port = static_cast<std::uint16_t>(value);
    }
    url.m_authority = url.m_host;
    if (explicit_port)
        url.m_authority += ":" + std::to_string(url.m_port);

    auto path_end = tail.find_first_of("?#");
    url.m_path = std::string(tail.substr(0, path_end));
    if (url.m_path.empty())
        url.m_path = "/";
    auto suffix = path_end == std::string_view::npos ? std::string_view() : tail.substr(path_end);

    url.m_text = url.m_scheme + "://" + url.m_authority + url.m_path + std::string(suffix);
    return url;
}

// The brackets belong to the URL syntax, not to the address: "[::1]" gives "::1".
std::string RelayUrl::host_for_lookup() const
{
    if (m_host.size() >= 2 && m_host.front() == '[')
        return m_host.substr(1, m_host.size() - 2);
    return m_host;
}

// Judges the host as written and looks nothing up, so another name that resolves to this computer
// does not count.
bool RelayUrl::is_loopback() const
{
    if (m_host == "localhost" || m_host == "localhost.")
        return true;
    if (m_host == "[::1]")
        return true;
    in_addr address {};
    if (inet_pton(AF_INET, m_host.c_str(), &address) == 1)
        return (ntohl(address.s_addr) >> 24) == 127;
    return false;
}

}

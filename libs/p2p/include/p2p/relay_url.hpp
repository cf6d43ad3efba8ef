// Relay URLs: an absolute URL naming a relay server. Two relay URLs are the same relay when their
// normalised texts are equal byte for byte: scheme and host lower-cased, a default port dropped,
// an IPv6 host in its canonical form, and a root path "/" added when the path is empty.
//
//   auto url = p2p::RelayUrl::parse("HTTPS://Relay.Example.com");
//   url->text();       // "https://relay.example.com/"
//   url->authority();  // "relay.example.com" (what the relay's challenge is bound to)
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace p2p {

class RelayUrl {
public:
    // Parses an absolute URL of the form scheme://host[:port][path][?query][#fragment]. User names
    // and passwords, spaces and control characters are refused.
    static std::expected<RelayUrl, std::string> parse(std::string_view text);

    // The normalised text.
    std::string const& text() const { return m_text; }
    std::string const& scheme() const { return m_scheme; }
    // The host as written in the URL: a lower-case name, a dotted IPv4 address, or an IPv6 address
    // in brackets.
    std::string const& host() const { return m_host; }
    // The host without brackets, as a resolver takes it.
    std::string host_for_lookup() const;
    // The port: the explicit one, else 80 for http and 443 for https, else 0.
    std::uint16_t port() const { return m_port; }
    // Host and, when not the scheme's default, ":" and the port.
    std::string const& authority() const { return m_authority; }
    // The path (at least "/"), without query or fragment.
    std::string const& path() const { return m_path; }

    // Whether the host is this computer: "localhost", an address in 127.0.0.0/8, or ::1. Plain
    // http is allowed only for such relays.
    bool is_loopback() const;

    friend bool operator==(RelayUrl const& a, RelayUrl const& b) { return a.m_text == b.m_text; }
    friend auto operator<=>(RelayUrl const& a, RelayUrl const& b) { return a.m_text <=> b.m_text; }

private:
    RelayUrl() = default;

    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::uint16_t m_port = 0;
    std::string m_authority;
    std::string m_path;
};

}

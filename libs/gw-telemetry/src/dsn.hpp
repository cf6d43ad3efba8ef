// The crash-report address: "{scheme}://{public key}[:{secret}]@{host}[:{port}]/{path/}{project}".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace gw_telemetry::detail {

struct Dsn {
    std::string scheme; // "http" or "https"
    std::string public_key;
    std::string secret_key; // empty when the address has none
    std::string host;       // as written: a name, an IPv4 address or a bracketed IPv6 address
    std::string port;       // empty for the scheme's own
    std::string path;       // "" or "/a/b", before the project
    std::string project_id;

    static std::expected<Dsn, std::string> parse(std::string_view text);

    // Where event envelopes are posted.
    std::string envelope_url() const;
    // The value of the authentication header; a secret.
    std::string auth_header(std::string_view client) const;

    friend bool operator==(Dsn const&, Dsn const&) = default;
};

}

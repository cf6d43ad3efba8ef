// The application configuration: product, version, the window `main`, the content security policy,
// the updater's settings, the embedded assets and the permission tables. One constant value, built
// once at start-up on the configuration thread.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace app_config {

inline constexpr char const PRODUCT_NAME[] = "Kestrane";
inline constexpr char const IDENTIFIER[] = "dev.kestrane.Desktop";
inline constexpr char const DEV_URL[] = "http://localhost:1420";

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build"; nothing else.
std::expected<Version, std::string> parse_version(std::string_view text);

// "scheme://host[:port]/..." normalised with a trailing "/" when it has no path.
std::expected<std::string, std::string> normalise_url(std::string_view text);

// The content security policy header value, directives joined by "; ".
std::string content_security_policy();

struct Inputs {
    std::string_view version;
    std::string_view dev_url;
};

// Builds the context from the values compiled into the program (or `inputs`, for tests).
std::expected<shell::Context, std::string> generated_context(Inputs inputs);
std::expected<shell::Context, std::string> generated_context();

}

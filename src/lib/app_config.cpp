/*
 * Assembles the context the shell starts from out of compiled-in constants, the embedded assets
 * and the permission tables. The version and the development URL are checked first, and a bad one
 * ends the build with an error before the context is begun. The asset table is made once, on first
 * use, and points into the embedded blob.
 */
#include "lib/app_config.hpp"

#include "build_config.hpp"
#include "lib/permissions.hpp"

#include <charconv>

extern "C" {
extern uint8_t const kest_assets_blob[];
extern uint8_t const kest_assets_blob_end[];
}

namespace app_config {

namespace {

struct AssetRow {
    char const* path;
    size_t offset;
    size_t size;
    size_t raw_size;
    char const* mime;
};

// Offsets count from the start of kest_assets_blob, so the included index and the blob have to
// describe the same bytes.
constexpr AssetRow ASSET_ROWS[] = {
#include "assets_index.inc"
};

std::optional<unsigned> parse_number(std::string_view text)
{
    // Leading zeros are not allowed in a version number, except for zero itself.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets `ec`, and a stray character leaves `end` short of the text, so "3x" is refused
    // and not read as 3.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<shell::Asset> const& assets()
{
    // The static is initialised once even if several threads call first. The spans refer to the
    // blob without copying it.
    static std::vector<shell::Asset> const table = [] {
        std::vector<shell::Asset> out;
        for (auto const& row : ASSET_ROWS)
            out.push_back({row.path, std::span<uint8_t const>(kest_assets_blob + row.offset, row.size), row.raw_size,
                row.mime});
        return out;
    }();
    return table;
}

}

std::expected<Version, std::string> parse_version(std::string_view text)
{
    auto fail = [&] { return std::unexpected("invalid version `" + std::string(text) + "`"); };
    auto core = text;
    Version version;
    // The build part goes first because it may contain a dash: "1.2.3+a-b" would otherwise yield
    // the pre-release "b".
    if (auto plus = core.find('+'); plus != std::string_view::npos)
        core = core.substr(0, plus);
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (version.pre.empty())
            return fail();
    }
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return fail();
        auto number = parse_number(core.substr(0, dot));
        if (!number)
            return fail();
        *parts[i] = *number;
        core = dot == std::string_view::npos ? std::string_view {} : core.substr(dot + 1);
    }
    return version;
}

std::expected<std::string, std::string> normalise_url(std::string_view text)
{
    auto fail = [&] { return std::unexpected("invalid URL `" + std::string(text) + "`"); };
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return fail();
    auto scheme = text.substr(0, sep);
    for (char c : scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return fail();
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string_view::npos)
        return fail();
    std::string out(text);
    if (slash == std::string_view::npos)
        out += '/';
    return out;
}

std::string content_security_policy() { return build_config::CONTENT_SECURITY_POLICY; }

std::expected<shell::Context, std::string> generated_context(Inputs inputs)
{
    // The parsed version serves only as a check; the context keeps the text as given, pre-release
    // and build parts included.
    auto version = parse_version(inputs.version);
    if (!version)
        return std::unexpected(version.error());
    auto dev_url = normalise_url(inputs.dev_url);
    if (!dev_url)
        return std::unexpected(dev_url.error());

    shell::Context context;
    context.product_name = PRODUCT_NAME;
    context.version = std::string(inputs.version);
    context.identifier = IDENTIFIER;
    context.windows.push_back({
        .label = "main",
        .page = "index.html",
        .title = PRODUCT_NAME,
        .width = 1100,
        .height = 750,
        .resizable = true,
        .decorations = true,
        .create_at_startup = true,
    });
    context.content_security_policy = content_security_policy();
    context.dev_url = *dev_url;
    context.updater_endpoints = {std::string(build_config::DOWNLOAD_HOST) + "/app/latest.json"};
    context.updater_pubkey = build_config::UPDATER_PUBKEY;
    context.assets = assets();
    context.access = permissions::build();
    return context;
}

std::expected<shell::Context, std::string> generated_context()
{
    // DEV_URL has no path, so the context receives it with a "/" added.
    return generated_context({.version = build_config::APP_VERSION, .dev_url = DEV_URL});
}

}

/*
 * Turns text from outside into checked values and supplies the logger they share a namespace with.
 * check_pairing runs in stages, each relying on the one before: trim, prefix, base64url, JSON,
 * field types, then the endpoint key and relay urls. The first stage that fails ends it with a
 * message for the caller. id_order stands apart and maps an id to a number, with the largest value
 * for ids that hold none.
 */
#include "gw_net/forward.hpp"
#include "log.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <mutex>

namespace gw_net {

std::shared_ptr<spdlog::logger> const& log()
{
    // Built once, at the first call: sinks and level are taken from the default logger as it is
    // then, so later changes to its level do not reach this one.
    static auto const made = [] {
        static std::mutex mutex;
        std::scoped_lock lock(mutex);
        if (auto existing = spdlog::get("gw_net::forward"))
            return existing;
        auto base = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("gw_net::forward", base->sinks().begin(), base->sinks().end());
        logger->set_level(base->level());
        try {
            // Throws when the name is taken, which can happen if other code registers it after the
            // lookup above; the logger registered first is then used.
            spdlog::register_logger(logger);
        } catch (spdlog::spdlog_ex const&) {
            if (auto existing = spdlog::get("gw_net::forward"))
                return existing;
        }
        return logger;
    }();
    return made;
}

}

namespace gw_net::forward {

namespace {

using json = nlohmann::json;

constexpr std::string_view PREFIX = "kestranep2p1:";

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trimmed(std::string_view text)
{
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::expected<std::string, std::string> base64url(std::string_view text)
{
    auto const value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '-')
            return 62;
        if (c == '_')
            return 63;
        return -1;
    };
    // Four characters carry three bytes, and a rest of two or three carries one or two. A single
    // character left over holds six bits, less than a byte.
    if (text.size() % 4 == 1)
        return std::unexpected(std::string("the length fits no encoding"));
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=')
            return std::unexpected("padding at offset " + std::to_string(i));
        int const v = value(text[i]);
        if (v < 0)
            return std::unexpected("invalid character at offset " + std::to_string(i));
        // Only the lowest `held` bits are still pending; older ones stay above them and shift out
        // of the top, harmless in an unsigned type.
        bits = (bits << 6) | std::uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(char((bits >> held) & 0xff));
        }
    }
    // Leftover bits must be zero, so that the same bytes cannot be written in two ways: "QQ" gives
    // 'A' with four zero bits left, while "QR" leaves 0001 and is refused.
    if (held > 0 && (bits & ((1u << held) - 1)) != 0)
        return std::unexpected(std::string("the last character has bits beyond the data"));
    return out;
}

}

std::expected<Pairing, std::string> check_pairing(std::string_view text)
{
    text = trimmed(text);
    if (!text.starts_with(PREFIX))
        return std::unexpected(std::string("pairing string must start with kestranep2p1:"));
    auto bytes = base64url(text.substr(PREFIX.size()));
    if (!bytes)
        return std::unexpected("pairing string is not valid base64url: " + bytes.error());
    json payload;
    try {
        // A string that is only the prefix decodes to no bytes and fails here, as empty input is
        // not JSON.
        payload = json::parse(*bytes);
    } catch (json::exception const& e) {
        return std::unexpected(std::string("bad pairing payload: ") + e.what());
    }
    auto const field = [](std::string const& why) { return std::unexpected("bad pairing payload: " + why); };
    if (!payload.is_object())
        return field("not an object");
    auto id = payload.find("id");
    if (id == payload.end())
        return field("missing field `id`");
    if (!id->is_string())
        return field("`id` is not a string");
    auto relays = payload.find("relays");
    if (relays == payload.end())
        return field("missing field `relays`");
    if (!relays->is_array())
        return field("`relays` is not a list");
    // Checked before the loop that reads the urls: get_ref throws on another type, and nothing
    // there would catch it.
    for (auto const& relay : *relays)
        if (!relay.is_string())
            return field("`relays` holds a value that is not a string");
    std::optional<std::string> token;
    if (auto found = payload.find("token"); found != payload.end() && !found->is_null()) {
        if (!found->is_string())
            return field("`token` is not a string");
        // An empty token is no token: the machine is reached through the account.
        if (!found->get_ref<std::string const&>().empty())
            token = found->get<std::string>();
    }
    auto key = p2p::PublicKey::parse(id->get_ref<std::string const&>());
    if (!key)
        return std::unexpected("bad endpoint id: " + key.error());
    std::vector<p2p::RelayUrl> urls;
    for (auto const& relay : *relays) {
        auto const& written = relay.get_ref<std::string const&>();
        auto url = p2p::RelayUrl::parse(written);
        if (!url)
            return std::unexpected("bad relay url `" + written + "`: " + url.error());
        urls.push_back(std::move(*url));
    }
    // An empty list passes the type checks above and is refused here.
    if (urls.empty())
        return std::unexpected(std::string("pairing has no relay urls"));
    return Pairing { *key, std::move(urls), std::move(token) };
}

// The first character is skipped unchecked and one '+' is allowed: "f12" and "f+12" both give 12,
// while "", "f" and "f1x" give LAST.
std::uint64_t id_order(std::string_view id)
{
    constexpr auto LAST = std::numeric_limits<std::uint64_t>::max();
    if (id.empty())
        return LAST;
    auto digits = id.substr(1);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return LAST;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return LAST;
        auto const digit = std::uint64_t(c - '0');
        // Tested before multiplying, since the product could wrap. With value 1844674407370955161,
        // digit 5 still fits and gives exactly LAST, while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (LAST - digit) / 10)
            return LAST;
        value = value * 10 + digit;
    }
    return value;
}

}

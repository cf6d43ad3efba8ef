// A gateway's version rating: how version texts are read, the rule that rates a gateway's version
// against the one the app expects (the version of the gw it ships), the record a host's compat
// watch holds, the publication of a rating to the watch and the page, and the block that a
// gateway rated incompatible or too old puts on most methods.
//
//   auto state = gateway::compute_compat(reported, co_await gateway::expected_gw_version());
//   if (!gateway::passes_block(method))
//       if (auto refusal = gateway::blocked_refusal(compat.value())) return *refusal;
#pragma once

#include "build_config.hpp"
#include "bundled_gw/bundled_gw.hpp"
#include "gateway/error.hpp"
#include "gateway/messages.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace gateway {

using bundled_gw::BundledGw;

enum class CompatState {
    compatible,   // same compatibility line, as new as expected or newer
    outdated,     // same line, older than expected: a newer gw is available, nothing is blocked
    incompatible, // another line, or a version that cannot be read
    too_old,      // no version reported at all
};

std::string_view compat_state_name(CompatState state);

// A host's rating; every field absent means not rated (no live, rated connection).
struct CompatInfo {
    std::optional<std::string> gateway_version;
    std::optional<std::string> expected_gw_version;
    std::optional<std::string> gateway_platform;
    std::optional<CompatState> state;

    bool rated() const { return state.has_value(); }
    friend bool operator==(CompatInfo const&, CompatInfo const&) = default;
};

using CompatSender = rt::WatchSender<CompatInfo>;
using CompatReceiver = rt::WatchReceiver<CompatInfo>;

// Whether a gateway rated incompatible or too old may still receive `method`: only the methods
// that greet and update it. Exact, case-sensitive names.
bool passes_block(std::string_view method);

// The refusal of a blocked gateway (incompatible or too old), carrying both versions; nothing for
// a compatible, outdated or unrated one.
std::optional<GatewayError> blocked_refusal(CompatInfo const& info);

inline bool is_blocking(std::optional<CompatState> state)
{
    return state == CompatState::incompatible || state == CompatState::too_old;
}

// The version the app itself was built as; gateways are rated against it when the shipped gw
// cannot tell its own.
inline constexpr char const* FALLBACK_GW_VERSION = build_config::APP_VERSION;

// The decimal value of the ASCII digits that open `text` (the rest is ignored); nothing when it
// does not open with a digit or the value does not fit 64 bits.
std::optional<std::uint64_t> leading_digits(std::string_view text);

// (major, minor, patch) of a version text: white space around it and one leading "v" or "V" are
// dropped; each of the first three dot-separated pieces must open with digits (missing minor and
// patch are 0; pieces after the third are ignored). "1.4.2-beta.1+b7" gives (1, 4, 2).
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> numeric_parts(std::string_view version);

// The build number after "+": the first dot-separated piece there that is "b" and a number.
// "0.1.1+linux.b7" gives 7; "0.1.1+build5" gives nothing.
std::optional<std::uint64_t> build_number(std::string_view version);

// The version gateways are rated against: the shipped gw's, else the app's own (logged). Asks the
// reader each time; the reader keeps what it read.
asio::awaitable<std::string> expected_gw_version();
asio::awaitable<std::string> expected_gw_version(BundledGw& bundled);

// The rating of a gateway's version against the expected one.
CompatState compute_compat(std::optional<std::string> const& gateway_version, std::string const& expected);

// The platform of the gw the app carries and could send to a machine ("linux-x86_64"), when
// `sidecar` says there is one.
std::optional<std::string> local_platform(std::optional<std::filesystem::path> const& sidecar);

// The params of "gateway.compat": status, the three versions and platforms, each null when absent.
nlohmann::json compat_event_params(CompatInfo const& info);

// Stores the rating in the host's watch, warns about a skew, and tells the page ("gateway.compat").
void publish_compat(EventSink& sink, std::string_view host_id, CompatSender& compat,
    std::optional<std::string> gateway_version, std::string expected, std::optional<std::string> gateway_platform,
    CompatState state);

}

// A gateway's version rating as the connection path needs it: the record a host's compat watch
// holds, the block that a gateway rated incompatible or too old puts on most methods, and the
// publication of a rating to the watch and the page.
//
// The rating itself is still coarse: a gateway without `hello` or without a reported version is
// too old, every other one is compatible. Comparing the reported version with the expected one
// refines `compute_compat` without changing its callers.
//
//   if (!gateway::passes_block(method))
//       if (auto refusal = gateway::blocked_refusal(compat.value())) return *refusal;
#pragma once

#include "gateway/error.hpp"
#include "gateway/messages.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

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

// The version gateways are rated against.
asio::awaitable<std::string> expected_gw_version();

CompatState compute_compat(std::optional<std::string> const& gateway_version, std::string const& expected);

// The params of "gateway.compat": status, the three versions and platforms, each null when absent.
nlohmann::json compat_event_params(CompatInfo const& info);

// Stores the rating in the host's watch, warns about a skew, and tells the page ("gateway.compat").
void publish_compat(EventSink& sink, std::string_view host_id, CompatSender& compat,
    std::optional<std::string> gateway_version, std::string expected, std::optional<std::string> gateway_platform,
    CompatState state);

}

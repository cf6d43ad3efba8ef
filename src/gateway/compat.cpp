#include "gateway/compat.hpp"

#include "build_config.hpp"
#include "logging/log.hpp"

#include <array>

namespace gateway {

namespace {

nlohmann::json text_or_null(std::optional<std::string> const& text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}

std::string_view compat_state_name(CompatState state)
{
    switch (state) {
    case CompatState::compatible:
        return "compatible";
    case CompatState::outdated:
        return "outdated";
    case CompatState::incompatible:
        return "incompatible";
    case CompatState::too_old:
        return "too_old";
    }
    return "compatible";
}

bool passes_block(std::string_view method)
{
    static constexpr std::array<std::string_view, 6> passing {
        "hello",
        "gateway.update",
        "gateway.update_status",
        "gateway.upload_begin",
        "gateway.upload_chunk",
        "gateway.install_upload",
    };
    for (auto name : passing)
        if (method == name)
            return true;
    return false;
}

std::optional<GatewayError> blocked_refusal(CompatInfo const& info)
{
    if (!is_blocking(info.state))
        return std::nullopt;
    return GatewayError::incompatible(info.gateway_version, info.expected_gw_version);
}

asio::awaitable<std::string> expected_gw_version()
{
    // The gw shipped next to the app is not read yet; the app's own version stands in for it.
    co_return std::string(build_config::APP_VERSION);
}

CompatState compute_compat(std::optional<std::string> const& gateway_version, std::string const&)
{
    if (!gateway_version)
        return CompatState::too_old;
    return CompatState::compatible;
}

nlohmann::json compat_event_params(CompatInfo const& info)
{
    return nlohmann::json {
        { "status", info.state ? nlohmann::json(compat_state_name(*info.state)) : nlohmann::json(nullptr) },
        { "gateway_version", text_or_null(info.gateway_version) },
        { "expected_gw_version", text_or_null(info.expected_gw_version) },
        { "gateway_platform", text_or_null(info.gateway_platform) },
        // The platform of a gw the app could send to a machine; the app carries none yet.
        { "local_platform", nullptr },
    };
}

void publish_compat(EventSink& sink, std::string_view host_id, CompatSender& compat,
    std::optional<std::string> gateway_version, std::string expected, std::optional<std::string> gateway_platform,
    CompatState state)
{
    static auto const LOG = logging::target("gateway");
    CompatInfo info { std::move(gateway_version), std::move(expected), std::move(gateway_platform), state };
    compat.send(info);
    if (state != CompatState::compatible) {
        LOG->warn("gateway version skew host_id={} state={} gateway_version={} expected={}", host_id,
            compat_state_name(state), info.gateway_version.value_or("none"), info.expected_gw_version.value_or("none"));
    }
    emit_gw_event(sink, host_id, "gateway.compat", compat_event_params(info));
}

}

// Settings and services of the machine itself: collaboration settings, keep-awake and crash
// reports (read back in `system.status`), phones registered for pushes, the Slack status, and the
// daemon's own update. Each keeps its state in a file of the data directory:
//   standin_collab_settings.json  the `collab.settings` answer
//   standin_machine.json          {"keep_awake": mode, "crash_reports": bool}
//   standin_push.json             {"devices": [...], "sent": [the last test pushes]}; a test marks a
//                                 device {"gone": true} or {"fails": "text"} to script `push.test`
//   standin_update.json           the `gateway.update_status` answer of the last update
//
// `gateway.update {version}` installs `releases/<version>/gw` of the data directory, when there is
// one, by running `gw self-update --artifact` detached from this daemon (which it then replaces;
// the replacement reports the outcome); with `when_idle` while chats run, once the last one ends.
// Without a release it answers "unavailable" and records the version as failed, so that it is not
// asked for again.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace machine {

inline constexpr std::size_t kMaxDevices = 50;
inline constexpr std::size_t kMaxSentKept = 20;

#define GW_MACHINE_METHOD(name) asio::awaitable<rpc::Result<nlohmann::json>> name(CallContext& ctx, rpc::Params const& params)
GW_MACHINE_METHOD(collab_settings);
GW_MACHINE_METHOD(collab_set_settings);
GW_MACHINE_METHOD(system_status);
GW_MACHINE_METHOD(system_set_keep_awake);
GW_MACHINE_METHOD(system_set_telemetry);
GW_MACHINE_METHOD(push_register);
GW_MACHINE_METHOD(push_unregister);
GW_MACHINE_METHOD(push_list);
GW_MACHINE_METHOD(push_set_device_muted);
GW_MACHINE_METHOD(push_test);
GW_MACHINE_METHOD(push_presence);
GW_MACHINE_METHOD(slack_status);
GW_MACHINE_METHOD(gateway_update);
GW_MACHINE_METHOD(gateway_update_status);
#undef GW_MACHINE_METHOD

} // namespace machine

} // namespace gw

// The agent programs of this machine as the setup screens and the status bar see them: install,
// uninstall, sign-in and sign-out jobs, accounts, and usage windows.
//
// Two agents are offered: "scripted", built into this daemon (always installed and signed in; it
// runs the chats), and "practice", which does nothing but can be installed, uninstalled, signed in
// (by a login job or a pasted key) and signed out, so that every step of those screens can be
// taken. Jobs run in memory and move with time: a line of log every kJobStep, done after a few
// lines; a restart forgets them, as a real daemon's restart would. What outlives a restart is
// kept in `standin_agents.json` of the data directory:
//   "practice":  {"installed", "auth": "yes"|"no", "held": bool (signed in with a pasted key)}
//   "accounts":  vozozor -> {"default": id, "named": [{"id", "name", "method"}]}
//   "settings":  the `usage.settings` answer
//   "fail":      written by tests: {"install"|"uninstall"|"login"|"logout": "log text"} makes
//                that kind of job fail with the text as its log
//   "budgets":   written by tests: {"session"|"weekly"|"monthly": tokens} (defaults 2000,
//                20000, 80000)
// Secrets pasted for a key or a named account are checked and dropped, never written.
//
// Usage is counted from the turns the session store keeps: every completed turn's
// `usage.total_tokens`, at the time of its event, over the last 5 hours, 7 days and 30 days, each
// against its budget.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace vozozor {

inline constexpr std::chrono::milliseconds kJobStep { 500 };
inline constexpr std::string_view kPracticeId = "practice";

#define GW_VOZOZOR_METHOD(name) asio::awaitable<rpc::Result<nlohmann::json>> name(CallContext& ctx, rpc::Params const& params)
GW_VOZOZOR_METHOD(status);
GW_VOZOZOR_METHOD(install);
GW_VOZOZOR_METHOD(install_status);
GW_VOZOZOR_METHOD(uninstall);
GW_VOZOZOR_METHOD(uninstall_status);
GW_VOZOZOR_METHOD(auth_login);
GW_VOZOZOR_METHOD(auth_login_status);
GW_VOZOZOR_METHOD(auth_logout);
GW_VOZOZOR_METHOD(auth_set);
GW_VOZOZOR_METHOD(auth_clear);
GW_VOZOZOR_METHOD(accounts_list);
GW_VOZOZOR_METHOD(accounts_add);
GW_VOZOZOR_METHOD(accounts_remove);
GW_VOZOZOR_METHOD(accounts_set_default);
GW_VOZOZOR_METHOD(usage);
GW_VOZOZOR_METHOD(usage_summary);
GW_VOZOZOR_METHOD(usage_settings);
GW_VOZOZOR_METHOD(usage_set_settings);
#undef GW_VOZOZOR_METHOD

} // namespace vozozor

} // namespace gw

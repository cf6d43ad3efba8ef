// GitHub issues of a folder's repository, read through the `gh` program on PATH, run in that
// folder with a time limit: `issue.status` (is gh there, signed in, and which repository),
// `issue.list` and `issue.get`. gh's own failure is passed on as the error's message.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace issue {

// The error of a gh run that failed.
inline constexpr int kToolFailed = -32020;
inline constexpr std::uint64_t kMaxListed = 100;

asio::awaitable<rpc::Result<nlohmann::json>> issue_status(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> issue_list(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> issue_get(CallContext& ctx, rpc::Params const& params);

// Milliseconds since the epoch of an ISO 8601 time in UTC ("2024-05-01T10:20:30Z"); 0 otherwise.
std::uint64_t parse_utc(std::string_view text);

} // namespace issue

} // namespace gw

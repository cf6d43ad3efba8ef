// The account linking and collaboration methods of this daemon. Their state lives in two files of
// the data directory (GW_DATA_DIR, else ~/.local/share/vozozor-gateway), read afresh by every call,
// so that a test scripts the daemon by writing them:
//
// `standin_account.json` (absent: not linked):
//   "status":        the answer of `account.status` ({"linked", "users", "site_origin", "pending",
//                    "last_error", "endpoint_id"}); `account.link_start` sets "pending"
//   "user_code":     what `account.link_start` answers (default "WXYZ-2345")
//   "link_start":    "object" (default), "array" (["code"]) or "bad" ({"code": ...})
//   "confirm_after": N: after `account.link_start`, the N-th `account.status` still pending is
//                    followed by one that is linked for "link_user" (default "user-1"); absent: the
//                    link stays pending
//   "end_with":      a text: the first status after `account.link_start` is no longer pending and
//                    carries this "last_error"
//   "labels":        written: every label `account.link_start` was given, in order
//
// `standin_collab.json`:
//   "machine", "machine_name", "pairing": what `collab.pairing` answers (defaults made from the
//                    data directory's name)
//   "links":         written: machine -> {"machine_name", "pairing", "token"} set by
//                    `collab.set_link`, removed by `collab.remove_link`
//   "minted":        written: machine -> the token minted for it
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace account {

asio::awaitable<rpc::Result<nlohmann::json>> account_status(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> account_link_start(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_pairing(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_mint_token(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_set_link(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_remove_link(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_links(CallContext& ctx, rpc::Params const& params);

} // namespace account

} // namespace gw

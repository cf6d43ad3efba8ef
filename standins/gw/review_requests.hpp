// The review methods of the daemon, over the review book (review_book.hpp) and the chats' real
// git checkouts (review_methods.hpp):
//   `review.queue` {}                          -> {sessions: [{session_id, change_seq, reviewed_seq?, changed_at_ms}]}
//   `session.set_reviewed` {session_id, seq}   -> {}
//   `review.diff` {session_id, worktree_path, base_ref} -> {files, reviewed_seq}
//   `review.comment_add` {session_id, checkout, path, line_start, line_end, side, excerpt, body} -> {comment}
//   `review.comment_list` {session_id}         -> {comments}
//   `review.comment_delete` {comment_id}       -> {}
//   `review.send` {session_id, reviewed_seq, delivery_id} -> {steered}
//   `review.dispatch` {session_id, agent_id, checkout, base_ref} -> {session_id}: a new chat of
//        the chosen agent in the checkout, asked for a read-only review
//   `review.list` {session_id}                 -> {reviews: [{session_id, title, state, archived, has_findings}], origin}
//   `review.forward` {session_id}              -> {origin_session_id}: the review's last message
//        sent to the reviewed chat as a prompt
//   `collab.agents` {local_only?}              -> {agents}: the agents a review can be asked of
//
// A chat is seen to change when one of these methods looks at its checkouts (`review.queue`,
// `review.diff`), never in the background.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace review {

// The longest text of a review's findings that is forwarded.
inline constexpr std::size_t kMaxFindings = 64u << 10;

asio::awaitable<rpc::Result<nlohmann::json>> review_queue(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_reviewed(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_diff(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_comment_add(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_comment_list(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_comment_delete(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_send(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_dispatch(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_list(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> review_forward(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> collab_agents(CallContext&, rpc::Params const&);

} // namespace review
} // namespace gw

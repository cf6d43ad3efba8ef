// What the daemon remembers of reviews while it runs: which chats changed their checkouts and
// which of those changes the user has looked at, the review comments waiting to be sent, the
// sends already delivered (by delivery id, so a retried send is answered without a second
// message), and which chat reviews which.
//
// A chat's changes are numbered by the book itself: each time the chat's checkouts are seen to
// hold something new that is not in their base, its change sequence grows by one. The marks live
// in memory only; a restarted daemon sees every chat with changes as unreviewed again.
//
//   auto& book = gw::review::book();
//   auto seq = book.observe("ses-1", fingerprint_of(files), !files.empty(), now);
//   book.set_reviewed("ses-1", seq);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw::review {

// Bounds of what the page may leave with the daemon.
inline constexpr std::size_t kMaxCommentBody = 16u << 10;
inline constexpr std::size_t kMaxExcerpt = 16u << 10;
inline constexpr std::size_t kMaxCommentPath = 4096;
inline constexpr std::size_t kMaxCommentsPerChat = 200;
inline constexpr std::size_t kMaxDeliveryId = 128;
inline constexpr std::size_t kMaxDeliveriesKept = 64; // per chat, the newest
inline constexpr std::size_t kMaxReviewsPerChat = 50;

struct ChangeMark {
    std::uint64_t change_seq = 0;
    std::optional<std::uint64_t> reviewed_seq;
    std::uint64_t changed_at_ms = 0;
    std::uint64_t fingerprint = 0;
};

struct Comment {
    std::string id;
    std::string session_id;
    std::string checkout;
    std::optional<std::string> path; // none: a comment on the whole change
    std::uint64_t line_start = 0;
    std::uint64_t line_end = 0;
    std::optional<std::string> side; // "old" or "new"; none without a line
    std::string excerpt;
    std::string body;
    std::uint64_t created_at_ms = 0;
};

nlohmann::json comment_json(Comment const& comment);

// Checks a comment as the page sends it (bounds, a relative path without "..", lines that
// make sense for its path and side); the parameter at fault in a -32602 error.
rpc::Result<void> check_comment(Comment const& comment);

// The one message a review becomes: the line comments file by file, then the notes on the whole
// change.
std::string review_message(std::vector<Comment> const& comments);

// A short stand-in for what a chat's checkouts hold (their diffs' text).
std::uint64_t fingerprint_of(std::string_view text);

class ReviewBook {
public:
    // Records what the chat's checkouts hold now; something new that is not in the base is a
    // change. The chat's mark afterwards, when it has one.
    std::optional<ChangeMark> observe(std::string const& session_id, std::uint64_t fingerprint, bool has_changes, std::uint64_t now_ms);
    std::optional<ChangeMark> mark(std::string const& session_id) const;
    // Moves the reviewed mark forward, never past the latest change.
    void set_reviewed(std::string const& session_id, std::uint64_t seq);

    // The comment as stored, with its id; busy when the chat already holds the most.
    rpc::Result<Comment> add_comment(Comment comment, std::uint64_t now_ms);
    std::vector<Comment> comments(std::string const& session_id) const;
    // Every chat's comments, for keeping them in a file; and putting back what a file kept
    // (replacing what the book holds), so that unsent comments outlive a restart.
    std::vector<Comment> all_comments() const;
    // The number the next comment's id takes; restoring never lowers it.
    std::uint64_t next_comment_number() const;
    void restore_comments(std::vector<Comment> const& comments, std::uint64_t next_number);
    bool delete_comment(std::string const& comment_id);

    // Sends the chat's comments through `deliver` (which answers whether they went into a running
    // turn) unless `delivery_id` was delivered already; the sent comments leave the book. The
    // answer {steered}, the same for a retried delivery.
    rpc::Result<nlohmann::json> send(std::string const& session_id, std::string const& delivery_id,
        std::function<rpc::Result<bool>(std::vector<Comment> const&)> const& deliver);

    rpc::Result<void> add_review(std::string const& origin, std::string const& review);
    std::vector<std::string> reviews_of(std::string const& origin) const;
    std::optional<std::string> origin_of(std::string const& review) const;

private:
    struct Delivered {
        std::vector<std::pair<std::string, nlohmann::json>> answers; // oldest first
    };

    mutable std::mutex m_mutex;
    std::map<std::string, ChangeMark> m_marks;
    std::map<std::string, std::vector<Comment>> m_comments; // by chat, in the order added
    std::map<std::string, Delivered> m_delivered;
    std::map<std::string, std::vector<std::string>> m_reviews; // origin -> reviews, oldest first
    std::map<std::string, std::string> m_origins;              // review -> origin
    std::uint64_t m_next_comment = 1;
};

// The daemon's book.
ReviewBook& book();

// The unsent review comments kept in `review_comments.json` of the data directory: read into the
// book by the first comment method of the process, written after every change. A comment the
// file holds that fails `check_comment` is dropped alone.
void load_kept_comments(std::filesystem::path const& data_dir);
void keep_comments(std::filesystem::path const& data_dir);

} // namespace gw::review

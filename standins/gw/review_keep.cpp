// The review book's unsent comments in the data directory (review_book.hpp).
#include <mutex>
#include <set>

#include "review_book.hpp"
#include "state_file.hpp"

namespace gw::review {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Bounds what is read back over all chats together; the limit per chat is applied by
// `restore_comments`.
constexpr std::size_t kMaxKept = 10'000;

fs::path kept_file(fs::path const& data_dir) { return data_dir / "review_comments.json"; }

// Reads back what `comment_json` wrote. Missing identity or body text drops the entry, while other
// fields fall back to none, empty or 0 and are then judged by `check_comment`.
std::optional<Comment> comment_of(json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    // A null is no string, so a null `path` or `side` comes back as none.
    auto text = [&](char const* key) -> std::optional<std::string> {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    auto count = [&](char const* key) -> std::uint64_t {
        auto it = value.find(key);
        return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    Comment c;
    auto id = text("id");
    auto session = text("session_id");
    auto checkout = text("checkout");
    auto body = text("body");
    if (!id || !session || !checkout || !body)
        return std::nullopt;
    c.id = *id;
    c.session_id = *session;
    c.checkout = *checkout;
    c.body = *body;
    c.path = text("path");
    c.side = text("side");
    c.excerpt = text("excerpt").value_or("");
    c.line_start = count("line_start");
    c.line_end = count("line_end");
    c.created_at_ms = count("created_at_ms");
    if (!check_comment(c))
        return std::nullopt;
    return c;
}

std::mutex& loaded_lock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

void load_kept_comments(fs::path const& data_dir)
{
    // Once per process: the book is the process's own.
    static std::set<fs::path> loaded;
    // Held until the book is filled, so a second caller arriving meanwhile returns only once the
    // comments are there.
    std::lock_guard guard(loaded_lock());
    if (!loaded.insert(data_dir).second)
        return;
    // Taken after the load lock; code that needs both must keep this order.
    std::lock_guard files(state::files_lock());
    auto const file = state::read_object(kept_file(data_dir));
    std::vector<Comment> comments;
    std::set<std::string> ids;
    for (auto const& entry : file.value("comments", json::array())) {
        if (comments.size() >= kMaxKept)
            break;
        // The id is inserted only for a valid comment, and the first of two entries with the same
        // id wins.
        if (auto c = comment_of(entry); c && ids.insert(c->id).second)
            comments.push_back(std::move(*c));
    }
    // Without a usable number counting starts at 1, and `restore_comments` then raises it above
    // the ids it puts back.
    auto const next = file.contains("next_number") && file["next_number"].is_number_unsigned() ? file["next_number"].get<std::uint64_t>() : 1;
    book().restore_comments(comments, next);
}

void keep_comments(fs::path const& data_dir)
{
    json list = json::array();
    for (auto const& c : book().all_comments())
        list.push_back(comment_json(c));
    // The list is complete before the file lock is taken, so the lock covers little more than the
    // write.
    std::lock_guard files(state::files_lock());
    (void)state::write_object(kept_file(data_dir), json { { "comments", std::move(list) }, { "next_number", book().next_comment_number() } });
}

} // namespace gw::review

/*
 * Numbers the changes seen in a chat's checkouts, keeps review comments until they are sent, and
 * remembers which chat reviews which. A comment passes through `check_comment` before it reaches
 * the book, because `add_comment` stores what it is given without looking at it. `send` hands a
 * chat's waiting comments to a callback, and `review_message` makes the text of such a list. The
 * book's maps and its comment counter share one mutex, and the accessors return copies, so a
 * caller never holds a reference into the book after the lock is gone.
 */
#include "review_book.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <fmt/format.h>

namespace gw::review {

namespace {

using json = nlohmann::json;

rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

// Empty text counts as blank too, because `all_of` over no characters is true.
bool blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A path inside the checkout, as git names its files.
bool is_relative_inside(std::string_view path)
{
    // An embedded NUL would end the name early wherever it is passed on as a C string, so it is
    // refused along with empty and absolute paths.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // `<=` lets the loop look at the empty part after a trailing slash. For "a/" the parts are "a"
    // and "", then `start` becomes 3 and the loop ends.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const part = path.substr(start, end - start);
        // Whole parts are compared, so "a..b" passes while "src/../../x" stops at its second part.
        if (part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

json comment_json(Comment const& c)
{
    // Absent values are written as explicit nulls, so the keys are there for every comment.
    return { { "id", c.id }, { "session_id", c.session_id }, { "checkout", c.checkout }, { "path", c.path ? json(*c.path) : json(nullptr) },
        { "line_start", c.line_start }, { "line_end", c.line_end }, { "side", c.side ? json(*c.side) : json(nullptr) },
        { "excerpt", c.excerpt }, { "body", c.body }, { "created_at_ms", c.created_at_ms } };
}

// The checks run from top to bottom and the first one that fails gives the error, so a comment
// with several faults names only one of them.
rpc::Result<void> check_comment(Comment const& c)
{
    if (blank(c.body))
        return std::unexpected(invalid("body", "must not be blank"));
    if (c.body.size() > kMaxCommentBody)
        return std::unexpected(invalid("body", fmt::format("must be at most {} bytes", kMaxCommentBody)));
    if (c.excerpt.size() > kMaxExcerpt)
        return std::unexpected(invalid("excerpt", fmt::format("must be at most {} bytes", kMaxExcerpt)));
    if (!c.path) {
        // A comment on the whole change has no place in a file.
        if (c.line_start != 0 || c.line_end != 0)
            return std::unexpected(invalid("line_start", "must be 0 for a comment without a path"));
        if (c.side)
            return std::unexpected(invalid("side", "must be null for a comment without a path"));
        return {};
    }
    if (c.path->size() > kMaxCommentPath)
        return std::unexpected(invalid("path", fmt::format("must be at most {} bytes", kMaxCommentPath)));
    if (!is_relative_inside(*c.path))
        return std::unexpected(invalid("path", "must name a file inside the checkout"));
    if (c.line_start == 0)
        return std::unexpected(invalid("line_start", "must be at least 1 for a comment on a file"));
    if (c.line_end < c.line_start)
        return std::unexpected(invalid("line_end", "must not be before `line_start`"));
    if (c.side && *c.side != "old" && *c.side != "new")
        return std::unexpected(invalid("side", "must be \"old\", \"new\" or null"));
    return {};
}

std::string review_message(std::vector<Comment> const& comments)
{
    // Both lists point into `comments`, which stays unchanged while the message is built.
    std::vector<Comment const*> on_lines;
    std::vector<Comment const*> overall;
    for (auto const& c : comments)
        (c.path ? on_lines : overall).push_back(&c);
    // File by file, in line order; the order they were written in otherwise.
    std::stable_sort(on_lines.begin(), on_lines.end(), [](Comment const* a, Comment const* b) {
        // Only comments with a path are in this list, so both optionals can be dereferenced. Paths
        // compare byte by byte, which puts "B.txt" before "a.txt".
        return *a->path != *b->path ? *a->path < *b->path : a->line_start < b->line_start;
    });

    std::string text = comments.size() == 1 ? "Review of your changes: 1 comment.\n" : fmt::format("Review of your changes: {} comments.\n", comments.size());
    for (auto const* c : on_lines) {
        auto const lines = c->line_end > c->line_start ? fmt::format("{}-{}", c->line_start, c->line_end) : fmt::format("{}", c->line_start);
        text += fmt::format("\n{}:{}{}\n", *c->path, lines, c->side == std::optional<std::string>("old") ? " (old side)" : "");
        if (!c->excerpt.empty()) {
            std::size_t start = 0;
            // Quotes the excerpt line by line. A newline at its very end adds no empty quote:
            // "one\ntwo\n" gives two quoted lines, while a blank line in the middle is kept.
            while (start < c->excerpt.size()) {
                auto end = c->excerpt.find('\n', start);
                if (end == std::string::npos)
                    end = c->excerpt.size();
                text += fmt::format("> {}\n", std::string_view(c->excerpt).substr(start, end - start));
                start = end + 1;
            }
        }
        text += c->body;
        text += '\n';
    }
    if (!overall.empty()) {
        text += "\nOn the whole change:\n";
        for (auto const* c : overall) {
            text += c->body;
            text += '\n';
        }
    }
    return text;
}

// Xors each byte in and then multiplies, so the order of the bytes matters as well as their
// values. The unsigned product wraps by definition, and reading the text as `unsigned char` keeps
// bytes above 127 from being sign-extended.
std::uint64_t fingerprint_of(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Compares the fingerprint with the last one recorded and counts a change only if it differs and
// there is work outside the base. Fingerprints 2, 2, 3 with changes give sequences 1, 1, 2; a
// clean 4 after that stays at 2.
std::optional<ChangeMark> ReviewBook::observe(std::string const& session_id, std::uint64_t fingerprint, bool has_changes, std::uint64_t now_ms)
{
    std::lock_guard lock(m_mutex);
    auto it = m_marks.find(session_id);
    if (it == m_marks.end()) {
        if (!has_changes)
            return std::nullopt;
        // A new mark skips the comparison below, so a first change counts even if its fingerprint
        // equals the default 0.
        it = m_marks.emplace(session_id, ChangeMark {}).first;
    } else if (it->second.fingerprint == fingerprint) {
        return it->second;
    }
    // Recorded for a clean state as well, so that work which brings back an earlier fingerprint
    // after landing is still counted as new.
    it->second.fingerprint = fingerprint;
    // Landing or dropping the work is no new work to look at.
    if (has_changes) {
        ++it->second.change_seq;
        it->second.changed_at_ms = now_ms;
    }
    return it->second;
}

std::optional<ChangeMark> ReviewBook::mark(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_marks.find(session_id);
    return it == m_marks.end() ? std::nullopt : std::optional(it->second);
}

void ReviewBook::set_reviewed(std::string const& session_id, std::uint64_t seq)
{
    std::lock_guard lock(m_mutex);
    auto it = m_marks.find(session_id);
    if (it == m_marks.end())
        return;
    // With the latest change at 2 and 1 reviewed, a request for 9 is cut to 2, and a later request
    // for 1 leaves it at 2.
    auto const reviewed = std::max(it->second.reviewed_seq.value_or(0), std::min(seq, it->second.change_seq));
    // A result of 0 means nothing was reviewed yet, and the field then stays absent.
    if (reviewed > 0)
        it->second.reviewed_seq = reviewed;
}

rpc::Result<Comment> ReviewBook::add_comment(Comment comment, std::uint64_t now_ms)
{
    std::lock_guard lock(m_mutex);
    auto& list = m_comments[comment.session_id];
    if (list.size() >= kMaxCommentsPerChat)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this chat already holds {} review comments", kMaxCommentsPerChat) });
    // One counter serves every chat, so an id is unique across the whole book; `delete_comment`
    // needs that, as it is given no chat. A refused comment uses up no number.
    comment.id = fmt::format("cmt-{}", m_next_comment++);
    comment.created_at_ms = now_ms;
    list.push_back(comment);
    return comment;
}

std::vector<Comment> ReviewBook::comments(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_comments.find(session_id);
    return it == m_comments.end() ? std::vector<Comment> {} : it->second;
}

std::vector<Comment> ReviewBook::all_comments() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Comment> all;
    // Chats come in the order of their ids, and each chat's comments in the order they were added.
    for (auto const& [session, list] : m_comments)
        all.insert(all.end(), list.begin(), list.end());
    return all;
}

std::uint64_t ReviewBook::next_comment_number() const
{
    std::lock_guard lock(m_mutex);
    return m_next_comment;
}

void ReviewBook::restore_comments(std::vector<Comment> const& comments, std::uint64_t next_number)
{
    std::lock_guard lock(m_mutex);
    m_comments.clear();
    m_next_comment = std::max(m_next_comment, next_number);
    for (auto const& c : comments) {
        auto& list = m_comments[c.session_id];
        if (list.size() >= kMaxCommentsPerChat)
            continue;
        list.push_back(c);
        std::uint64_t number = 0;
        // Moves the counter past the ids put back: "cmt-7" makes the next number at least 8. An id
        // of another form is kept but has no effect on the counter.
        if (c.id.starts_with("cmt-") && std::sscanf(c.id.c_str() + 4, "%" SCNu64, &number) == 1)
            m_next_comment = std::max(m_next_comment, number + 1);
    }
}

bool ReviewBook::delete_comment(std::string const& comment_id)
{
    std::lock_guard lock(m_mutex);
    for (auto& [session, list] : m_comments) {
        auto const before = list.size();
        std::erase_if(list, [&](Comment const& c) { return c.id == comment_id; });
        if (list.size() != before)
            return true;
    }
    return false;
}

rpc::Result<json> ReviewBook::send(std::string const& session_id, std::string const& delivery_id,
    std::function<rpc::Result<bool>(std::vector<Comment> const&)> const& deliver)
{
    // Held across the delivery, so that the same send arriving twice at once goes out once.
    std::lock_guard lock(m_mutex);
    auto& delivered = m_delivered[session_id];
    // This has to come before the check for an empty list, because a delivery that succeeded has
    // emptied it and its retry must still get the old answer.
    for (auto const& [id, answer] : delivered.answers)
        if (id == delivery_id)
            return answer;
    auto& list = m_comments[session_id];
    if (list.empty())
        return std::unexpected(rpc::Error { rpc::code::invalid_params, "parameter `session_id` names a chat with no review comments to send" });
    // The mutex is held here and is not recursive, so `deliver` must not call back into the book.
    auto const steered = deliver(list);
    // On failure neither the list nor the answers change, so the same delivery id can be tried
    // again.
    if (!steered)
        return std::unexpected(steered.error());
    list.clear();
    json answer { { "steered", *steered } };
    delivered.answers.emplace_back(delivery_id, answer);
    // Answers are appended, so the front one is the oldest. Once dropped, its id counts as a new
    // delivery.
    if (delivered.answers.size() > kMaxDeliveriesKept)
        delivered.answers.erase(delivered.answers.begin());
    return answer;
}

rpc::Result<void> ReviewBook::add_review(std::string const& origin, std::string const& review)
{
    std::lock_guard lock(m_mutex);
    auto& list = m_reviews[origin];
    if (list.size() >= kMaxReviewsPerChat)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this chat already has {} reviews", kMaxReviewsPerChat) });
    list.push_back(review);
    // The reverse entry is written under the same lock as the list, so `reviews_of` and
    // `origin_of` agree.
    m_origins[review] = origin;
    return {};
}

std::vector<std::string> ReviewBook::reviews_of(std::string const& origin) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_reviews.find(origin);
    return it == m_reviews.end() ? std::vector<std::string> {} : it->second;
}

std::optional<std::string> ReviewBook::origin_of(std::string const& review) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_origins.find(review);
    return it == m_origins.end() ? std::nullopt : std::optional(it->second);
}

ReviewBook& book()
{
    // Built on the first call, which the language guards against threads arriving together, and
    // shared by the whole process.
    static ReviewBook the_book;
    return the_book;
}

} // namespace gw::review

/*
 * Answers the gateway's review calls: each handler checks its parameters, asks the hub for the
 * chats involved and keeps review state in the shared book(). Changes are noticed by
 * fingerprinting the diffs of a chat's checkouts, which the queue and the diff call both do
 * through observe_chat. Kept comments are loaded from the hub's data directory before the book's
 * comments are read or altered, and written back after an add, a delete or a send. A dispatched
 * review is an ordinary chat linked to its origin in the book; its last message is later read and
 * prompted back to that origin.
 */
#include "review_requests.hpp"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "account_methods.hpp"
#include "agent.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "newchat_methods.hpp"
#include "review_book.hpp"
#include "review_methods.hpp"
#include "try.hpp"

namespace gw::review {

namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;

// The parameter name goes between backticks, as in "parameter `seq` ...", and the tests look for
// that form in the message.
rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

// Wall-clock milliseconds since the Unix epoch. The clock can be set back, so order changes by
// their sequence number and not by this time.
std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

rpc::Result<stdfs::path> shown_root()
{
    // Looked up once, on the first call, and kept for the life of the process. A failed lookup is
    // kept too, so a home folder set later is not noticed without a restart.
    static auto const root = newchat::shown_root();
    if (!root)
        return std::unexpected(rpc::Error { kGitError, "this gateway shows no folders: its home folder is not set" });
    return *root;
}

// A missing key and a value that is not a string both give an empty string, so callers need test
// only for empty.
std::string text_of(json const& record, char const* key)
{
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_of, this keeps "no branch" apart from an empty name; checkouts_of and the title
// fallback in review_dispatch rely on the difference.
std::optional<std::string> branch_of(json const& record)
{
    auto it = record.find("branch");
    return it != record.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// Looks at what the chat's checkouts hold that is not in their base, and records it as a change
// when it is new.
rpc::Result<std::optional<ChangeMark>> observe_chat(stdfs::path const& root, json const& record)
{
    auto const id = text_of(record, "id");
    auto checkouts = GW_TRY(checkouts_of(root, text_of(record, "workspace_path"), branch_of(record)));
    std::string held;
    bool any = false;
    for (auto const& checkout : checkouts.at("checkouts")) {
        auto const path = text_of(checkout, "checkout");
        // One failed diff gives up the whole look. A fingerprint over only some of the checkouts
        // would differ from the last one and pass for new work.
        auto files = diff_worktree(root, path, text_of(checkout, "base_ref"));
        // A checkout git cannot compare now is left as it was last seen.
        if (!files)
            return book().mark(id);
        any = any || !files->at("files").empty();
        // A NUL ends the path and the diff text, so that no two different splits join into the
        // same bytes. Neither part can hold a raw NUL itself: paths cannot, and JSON escapes it.
        held += path;
        held += '\0';
        // File names and contents need not be valid UTF-8. With the default error handler dump
        // would throw on such bytes; here they are replaced.
        held += files->at("files").dump(-1, ' ', false, json::error_handler_t::replace);
        held += '\0';
    }
    // The flag tells the book whether at least one checkout differs from its base, which the
    // fingerprint alone cannot show: it also covers the paths of checkouts without changes.
    return book().observe(id, fingerprint_of(held), any, now_ms());
}

json content_of(std::string const& text)
{
    return json::array({ { { "type", "text" }, { "text", text } } });
}

// The text of the chat's last finished message, cut at the bound.
std::string last_message(Hub& hub, std::string const& session_id)
{
    // Only this one page is read. A finished message that lies outside it counts as no message.
    auto page = hub.items_page(session_id, std::nullopt, 200);
    if (!page)
        return {};
    auto const& items = page->at("items");
    // Walks from the newest item back. Messages still streaming are passed over, and so are those
    // whose text parts join to nothing, so an earlier message can be the answer.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        auto const& payload = (*it).value("payload", json::object());
        if (!payload.is_object() || payload.value("type", "") != "agent_message" || (*it).value("streaming", false))
            continue;
        std::string text;
        auto const content = payload.value("content", json::array());
        for (auto const& part : content)
            if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
                text += part["text"].get<std::string>();
        // The bound counts bytes: of a 70000-byte text the first 65536 are kept.
        if (text.size() > kMaxFindings)
            text.resize(kMaxFindings);
        if (!text.empty())
            return text;
    }
    return {};
}

// Describes a review or an origin chat alike for review_list. A running chat reports no findings
// even when an earlier message is finished, and the state test comes first so that its items are
// not read at all.
json review_record(Hub& hub, std::string const& session_id, json const& record)
{
    auto const state = text_of(record, "state");
    // The mere presence of hidden_at counts as archived, whatever its value.
    bool const archived = record.value("archived", false) || record.contains("hidden_at");
    bool const findings = state != "running" && !last_message(hub, session_id).empty();
    return { { "session_id", session_id }, { "title", text_of(record, "title") }, { "state", state.empty() ? "idle" : state },
        { "archived", archived }, { "has_findings", findings } };
}

rpc::Result<std::string> delivery_id_param(rpc::Params const& p)
{
    auto id = GW_TRY(p.string("delivery_id"));
    if (id.empty() || id.size() > kMaxDeliveryId)
        return std::unexpected(invalid("delivery_id", fmt::format("must be 1 to {} characters", kMaxDeliveryId)));
    // Checked byte by byte: "4f0c8a3e-delivery" passes, "a b" fails at the space. The cast matters
    // because isalnum is undefined for a negative char.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return std::unexpected(invalid("delivery_id", "may hold only letters, digits, \"-\", \"_\" and \".\""));
    return id;
}

// Fields are read in order and the first bad one ends the call with its error. The path may be
// null, for a comment on the checkout as a whole; check_comment then judges the fields together,
// once all are set.
rpc::Result<Comment> comment_params(rpc::Params const& p)
{
    Comment c;
    c.session_id = GW_TRY(p.string("session_id"));
    c.checkout = GW_TRY(p.string("checkout"));
    c.path = GW_TRY(p.nullable_string("path"));
    c.line_start = GW_TRY(p.count("line_start"));
    c.line_end = GW_TRY(p.count("line_end"));
    c.side = GW_TRY(p.optional_string("side"));
    c.excerpt = GW_TRY(p.optional_string("excerpt")).value_or("");
    c.body = GW_TRY(p.string("body"));
    GW_TRY(check_comment(c));
    return c;
}

} // namespace

asio::awaitable<rpc::Result<json>> review_queue(CallContext& ctx, rpc::Params const&)
{
    auto root = GW_CO_TRY(shown_root());
    auto const list = ctx.hub.list_sessions(false);
    json sessions = json::array();
    for (auto const& record : list.at("sessions")) {
        // One chat whose checkout git cannot read leaves the others listed.
        auto mark = observe_chat(root, record);
        // Skips both a chat that could not be looked at and one with no recorded change. An entry
        // therefore always has a change_seq, while reviewed_seq is left out until a mark has been
        // set.
        if (!mark || !*mark)
            continue;
        json entry { { "session_id", text_of(record, "id") }, { "change_seq", (*mark)->change_seq }, { "changed_at_ms", (*mark)->changed_at_ms } };
        if ((*mark)->reviewed_seq)
            entry["reviewed_seq"] = *(*mark)->reviewed_seq;
        sessions.push_back(std::move(entry));
    }
    co_return json { { "sessions", std::move(sessions) } };
}

asio::awaitable<rpc::Result<json>> session_set_reviewed(CallContext& ctx, rpc::Params const& p)
{
    auto session_id = GW_CO_TRY(p.string("session_id"));
    auto seq = GW_CO_TRY(p.count("seq"));
    // The record itself is not used. The call only turns an unknown id into an error before the
    // book stores a mark for it.
    GW_CO_TRY(ctx.hub.session_record(session_id));
    book().set_reviewed(session_id, seq);
    co_return json::object();
}

asio::awaitable<rpc::Result<json>> review_diff(CallContext& ctx, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root());
    auto session_id = GW_CO_TRY(p.string("session_id"));
    auto worktree = GW_CO_TRY(p.string("worktree_path"));
    auto base = GW_CO_TRY(p.string("base_ref"));
    auto record = GW_CO_TRY(ctx.hub.session_record(session_id));
    auto files = GW_CO_TRY(diff_worktree(root, worktree, base));
    auto mark = GW_CO_TRY(observe_chat(root, record));
    // Despite its key this is the number of the change just observed, not the stored mark. A
    // client hands it back to session.set_reviewed or review.send to say what it has seen; 0 means
    // no change is recorded.
    files["reviewed_seq"] = mark ? mark->change_seq : 0;
    co_return files;
}

asio::awaitable<rpc::Result<json>> review_comment_add(CallContext& ctx, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root());
    auto comment = GW_CO_TRY(comment_params(p));
    GW_CO_TRY(ctx.hub.session_record(comment.session_id));
    auto checkout = GW_CO_TRY(newchat::resolve_folder(root, comment.checkout, "checkout"));
    // The resolved folder replaces the text the client sent, so the stored comment names the
    // checkout in the form resolve_folder gives.
    comment.checkout = checkout.string();
    load_kept_comments(ctx.hub.data_dir());
    auto stored = GW_CO_TRY(book().add_comment(std::move(comment), now_ms()));
    keep_comments(ctx.hub.data_dir());
    co_return json { { "comment", comment_json(stored) } };
}

asio::awaitable<rpc::Result<json>> review_comment_list(CallContext& ctx, rpc::Params const& p)
{
    auto session_id = GW_CO_TRY(p.string("session_id"));
    GW_CO_TRY(ctx.hub.session_record(session_id));
    load_kept_comments(ctx.hub.data_dir());
    json comments = json::array();
    for (auto const& c : book().comments(session_id))
        comments.push_back(comment_json(c));
    co_return json { { "comments", std::move(comments) } };
}

asio::awaitable<rpc::Result<json>> review_comment_delete(CallContext& ctx, rpc::Params const& p)
{
    auto comment_id = GW_CO_TRY(p.string("comment_id"));
    load_kept_comments(ctx.hub.data_dir());
    // Comment ids are looked up without a chat. The id is cut to 64 characters in the message, so
    // a huge parameter is not echoed back whole.
    if (!book().delete_comment(comment_id))
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("unknown review comment: {}", comment_id.substr(0, 64)) });
    keep_comments(ctx.hub.data_dir());
    co_return json::object();
}

asio::awaitable<rpc::Result<json>> review_send(CallContext& ctx, rpc::Params const& p)
{
    auto session_id = GW_CO_TRY(p.string("session_id"));
    auto reviewed_seq = GW_CO_TRY(p.count("reviewed_seq"));
    auto delivery_id = GW_CO_TRY(delivery_id_param(p));
    GW_CO_TRY(ctx.hub.session_record(session_id));
    Hub& hub = ctx.hub;
    // Passed to the book, which calls it when this delivery id has not been sent before. It
    // captures locals by reference, which holds because send is not awaited and returns before
    // they go.
    auto deliver = [&](std::vector<Comment> const& comments) -> rpc::Result<bool> {
        auto record = GW_TRY(hub.session_record(session_id));
        // Read before steer, which may itself set the chat running. The result becomes the
        // "steered" answer: true when the message joined a turn already under way.
        bool const running = text_of(record, "state") == "running";
        auto const text = review_message(comments);
        GW_TRY(hub.steer(session_id, content_of(text), text));
        return running;
    };
    load_kept_comments(ctx.hub.data_dir());
    auto answer = GW_CO_TRY(book().send(session_id, delivery_id, deliver));
    keep_comments(ctx.hub.data_dir());
    // What the user sent a review of, they have looked at.
    book().set_reviewed(session_id, reviewed_seq);
    co_return answer;
}

asio::awaitable<rpc::Result<json>> review_dispatch(CallContext& ctx, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root());
    auto session_id = GW_CO_TRY(p.string("session_id"));
    auto agent_id = GW_CO_TRY(p.string("agent_id"));
    auto checkout_text = GW_CO_TRY(p.string("checkout"));
    auto base = GW_CO_TRY(p.string("base_ref"));
    if (agent_id != agent::kAgentId)
        co_return std::unexpected(invalid("agent_id", fmt::format("names no installed agent of this gateway: {}", agent_id.substr(0, 64))));
    // Checked up front because the base is only quoted in the prompt below; no git command here
    // would reject it.
    if (auto why = base_ref_error(base))
        co_return std::unexpected(invalid("base_ref", fmt::format("names no base git takes: it {}", *why)));
    auto origin = GW_CO_TRY(ctx.hub.session_record(session_id));
    auto checkout = GW_CO_TRY(newchat::resolve_folder(root, checkout_text, "checkout"));
    auto top = GW_CO_TRY(run_git(checkout, { "rev-parse", "--show-toplevel" }));
    if (top.status != 0)
        co_return std::unexpected(invalid("checkout", "names no git work tree"));
    // Counted before the chat is created, so a refused call leaves no stray chat behind.
    if (book().reviews_of(session_id).size() >= kMaxReviewsPerChat)
        co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this chat already has {} reviews", kMaxReviewsPerChat) });

    auto subject = text_of(origin, "title");
    if (subject.empty())
        subject = branch_of(origin).value_or(checkout.filename().string());
    CreateRequest request;
    request.workspace_path = checkout.string();
    request.title = "Review: " + subject;
    auto created = GW_CO_TRY(ctx.hub.create_session(request));
    auto const review_id = text_of(created, "id");
    // The link is stored before the prompt goes out, so review_list and review_forward can find
    // the origin once the agent starts.
    GW_CO_TRY(book().add_review(session_id, review_id));
    auto const text = fmt::format("Review the changes in {} against {}. This review is read-only: change no files. "
                                  "Give your findings in your last message.",
        checkout.string(), base);
    GW_CO_TRY(ctx.hub.prompt(review_id, content_of(text), text, PromptSource::gateway));
    co_return json { { "session_id", review_id } };
}

asio::awaitable<rpc::Result<json>> review_list(CallContext& ctx, rpc::Params const& p)
{
    auto session_id = GW_CO_TRY(p.string("session_id"));
    GW_CO_TRY(ctx.hub.session_record(session_id));
    json reviews = json::array();
    for (auto const& id : book().reviews_of(session_id))
        // A review chat that was deleted leaves the list.
        if (auto record = ctx.hub.session_record(id))
            reviews.push_back(review_record(ctx.hub, id, *record));
    // Stays null when the chat reviews nothing or when its origin can no longer be found.
    json origin = nullptr;
    if (auto origin_id = book().origin_of(session_id))
        if (auto record = ctx.hub.session_record(*origin_id))
            origin = review_record(ctx.hub, *origin_id, *record);
    co_return json { { "reviews", std::move(reviews) }, { "origin", std::move(origin) } };
}

asio::awaitable<rpc::Result<json>> review_forward(CallContext& ctx, rpc::Params const& p)
{
    auto session_id = GW_CO_TRY(p.string("session_id"));
    auto review = GW_CO_TRY(ctx.hub.session_record(session_id));
    auto origin_id = book().origin_of(session_id);
    if (!origin_id)
        co_return std::unexpected(invalid("session_id", "names no review"));
    // Makes sure the origin still exists before the review's items are read.
    GW_CO_TRY(ctx.hub.session_record(*origin_id));
    auto const findings = text_of(review, "state") == "running" ? std::string() : last_message(ctx.hub, session_id);
    if (findings.empty())
        co_return std::unexpected(invalid("session_id", "names a review with no findings yet"));
    auto const text = fmt::format("Findings of {}:\n\n{}", text_of(review, "title"), findings);
    GW_CO_TRY(ctx.hub.prompt(*origin_id, content_of(text), text, PromptSource::gateway));
    co_return json { { "origin_session_id", *origin_id } };
}

asio::awaitable<rpc::Result<json>> collab_agents(CallContext& ctx, rpc::Params const& p)
{
    // Read only to refuse a value that is not a boolean. True and false get the same answer, since
    // the list holds just this machine's own agent.
    GW_CO_TRY(p.optional_boolean("local_only"));
    // This machine's identity is the one its pairing gives.
    json const none = json::object();
    rpc::Params const no_params(none);
    auto pairing = co_await account::collab_pairing(ctx, no_params);
    if (!pairing)
        co_return std::unexpected(pairing.error());
    auto const& self = *pairing;
    auto const info = agent::agent_info();
    json entry { { "agent_id", agent::kAgentId }, { "display_name", info.value("display_name", "") }, { "machine", self.value("machine", "") },
        { "machine_name", self.value("machine_name", "") }, { "local", true }, { "installed", true }, { "authed", true } };
    co_return json { { "agents", json::array({ std::move(entry) }) } };
}

} // namespace gw::review

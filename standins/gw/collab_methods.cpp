/*
 * Answers the calls with which a chat finds, reads and writes to other chats, using the session
 * records and items the hub holds. Each handler checks its parameters first, and a bad one ends
 * the call with an error. Sending is the path that leaves state behind: it picks a message id,
 * shows the message in the sender's chat, emits it to the target chat and stores a receipt that a
 * later status call looks up. Receipts, request ids and paused chats live in process-wide objects
 * guarded by mutexes, and events go out after those mutexes are released.
 */
#include "collab_methods.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "agent.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "state_file.hpp"
#include "try.hpp"

namespace gw::collab {

namespace {

using json = nlohmann::json;
using rpc::Result;

constexpr std::uint64_t kMaxChats = 100;

std::string machine_name(CallContext& ctx)
{
    auto const file = state::read_object(ctx.hub.data_dir() / "standin_collab.json");
    auto const fallback = ctx.hub.data_dir().filename().string();
    auto name = file.contains("machine_name") && file["machine_name"].is_string() ? file["machine_name"].get<std::string>() : fallback;
    return name;
}

json node_of(json const& record, std::string const& machine)
{
    // A missing or empty title is shown as "New chat"; handle and session id are the same string.
    auto const title = record.value("title", "");
    return json { { "handle", record.value("id", "") }, { "session_id", record.value("id", "") }, { "title", title.empty() ? "New chat" : title },
        { "agent_id", agent::kAgentId }, { "machine_name", machine } };
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values, so each char passes through unsigned char. The
    // work is done byte by byte: in the C locale only ASCII letters change, and other letters must
    // match exactly in a search.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The text parts of an item's payload, in order.
void collect_text(json const& value, std::string& out, int depth)
{
    // A payload starts at depth 0 and nothing below depth 8 is read, which bounds the recursion.
    // The size is tested on entry only, so one long string can still pass the limit;
    // collab_transcript makes the final cut.
    if (depth > 8 || out.size() > kMaxTranscriptBytes)
        return;
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            // Only strings under a "text" key count; a bare string in an array is passed over.
            // Object keys are walked in sorted order, arrays in their own:
            // {"parts":[{"text":"a"},{"text":"b"}]} gives "a b".
            if (key == "text" && member.is_string()) {
                if (!out.empty() && out.back() != '\n')
                    out += ' ';
                out += member.get<std::string>();
            } else if (member.is_structured()) {
                collect_text(member, out, depth + 1);
            }
        }
    } else if (value.is_array()) {
        for (auto const& member : value)
            collect_text(member, out, depth + 1);
    }
}

struct Reception {
    std::mutex lock;
    // Session ids; a chat that is not in the set is not paused.
    std::set<std::string> paused;
};

Reception& reception()
{
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static Reception shared;
    return shared;
}

// What the chats of this machine were sent: the latest receipt of each message, and the message a
// request id made, so that sending it again with the same id delivers it at most once.
struct Deliveries {
    std::mutex lock;
    std::map<std::string, json> receipts;
    std::map<std::string, std::string> by_request;
};

Deliveries& deliveries()
{
    static Deliveries shared;
    return shared;
}

constexpr std::size_t kMaxDeliveries = 4096;
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

std::string new_message_id()
{
    // One engine per thread, so no lock is needed. The id is 64 bits as 16 hex digits with leading
    // zeros: 255 gives msg-00000000000000ff.
    thread_local std::mt19937_64 engine { std::random_device {}() };
    return fmt::format("msg-{:016x}", engine());
}

// Keeps a message's latest receipt and tells the sending chat.
void note_receipt(CallContext& ctx, std::string const& session_id, json receipt)
{
    {
        auto& d = deliveries();
        std::lock_guard guard(d.lock);
        // Only a new message pushes another out; updating a stored receipt leaves the count as it
        // is. The map is sorted by message id, so the entry dropped is the one with the lowest id,
        // whatever its age.
        if (d.receipts.size() >= kMaxDeliveries && !d.receipts.contains(receipt["message_id"].get<std::string>()))
            d.receipts.erase(d.receipts.begin());
        d.receipts[receipt["message_id"].get<std::string>()] = receipt;
    }
    // The block above has released the lock, so the hub is not called with it held. The map has
    // its own copy, which is why the receipt can be moved here.
    ctx.hub.emit(session_id, { { "type", "agent_message_delivery" }, { "receipt", std::move(receipt) } });
}

Result<json> record_of(CallContext& ctx, rpc::Params const& p)
{
    auto session_id = GW_TRY(state::short_string(p, "session_id", 512));
    auto record = GW_TRY(ctx.hub.session_record(session_id));
    return record;
}

} // namespace

asio::awaitable<Result<json>> collab_chats(CallContext& ctx, rpc::Params const& p)
{
    auto query = GW_CO_TRY(p.optional_string("query"));
    // No limit means 20, and a given one is pulled into 1 to 100: 0 becomes 1 and 500 becomes 100.
    auto const limit = std::clamp<std::uint64_t>(GW_CO_TRY(p.optional_count("limit")).value_or(20), 1, kMaxChats);
    bool const archived = GW_CO_TRY(p.optional_boolean("include_archived")).value_or(false);
    // Only the type is checked; the value has no effect on the list.
    GW_CO_TRY(p.optional_boolean("local_only"));
    auto const asking = GW_CO_TRY(p.optional_string("session_id"));
    auto const machine = machine_name(ctx);
    auto const wanted = lower(query.value_or(""));
    auto const list = ctx.hub.list_sessions(archived);
    json chats = json::array();
    for (auto const& record : list.value("sessions", json::array())) {
        // Counts the chats kept, not those looked at, so chats filtered out below do not use up
        // the limit.
        if (chats.size() >= limit)
            break;
        if (asking && record.value("id", "") == *asking)
            continue;
        auto node = node_of(record, machine);
        // An empty query keeps every chat. Otherwise the lowercased query must occur in the title
        // or the id; the title is the one shown, so "new" also finds untitled chats.
        if (!wanted.empty() && lower(node["title"].get<std::string>()).find(wanted) == std::string::npos
            && lower(node["session_id"].get<std::string>()).find(wanted) == std::string::npos)
            continue;
        // The presence of the key decides, whatever its value.
        node["archived"] = record.contains("hidden_at");
        node["ops"] = { { "message", true } };
        chats.push_back(std::move(node));
    }
    co_return json { { "chats", std::move(chats) } };
}

asio::awaitable<Result<json>> collab_tree(CallContext& ctx, rpc::Params const& p)
{
    auto record = GW_CO_TRY(record_of(ctx, p));
    auto const machine = machine_name(ctx);
    // Up to the chat that no other chat started, then that root's children.
    json root = record;
    // The 32 steps end the climb even if parent ids form a ring. A parent the hub cannot find ends
    // it too, and the last chat found then serves as the root.
    for (int steps = 0; steps < 32 && root.contains("parent_session_id") && root["parent_session_id"].is_string(); ++steps) {
        auto parent = ctx.hub.session_record(root["parent_session_id"].get<std::string>());
        if (!parent)
            break;
        root = std::move(*parent);
    }
    auto node = node_of(root, machine);
    node["parent"] = nullptr;
    json children = json::array();
    // Archived chats are included. If A started B and B started C, a call for C climbs to A and
    // answers with A as the root and B as its child. A chat without a parent id compares as null,
    // which never equals the root's id.
    auto const list = ctx.hub.list_sessions(true);
    for (auto const& other : list.value("sessions", json::array()))
        if (other.value("parent_session_id", json()) == root["id"] && children.size() < kMaxChats)
            children.push_back(node_of(other, machine));
    co_return json { { "root", std::move(node) }, { "children", std::move(children) } };
}

asio::awaitable<Result<json>> collab_whoami(CallContext& ctx, rpc::Params const& p)
{
    auto record = GW_CO_TRY(record_of(ctx, p));
    co_return json { { "handle", record["id"] } };
}

asio::awaitable<Result<json>> collab_transcript(CallContext& ctx, rpc::Params const& p)
{
    auto record = GW_CO_TRY(record_of(ctx, p));
    auto reader = GW_CO_TRY(p.optional_string("reader"));
    (void)reader;
    // No further page is asked for, so the transcript covers what this one holds.
    auto page = GW_CO_TRY(ctx.hub.items_page(record["id"].get<std::string>(), std::nullopt, 1000));
    std::string text;
    for (auto const& item : page["items"]) {
        auto const& payload = item["payload"];
        auto const type = payload.value("type", "");
        if (type != "user_message" && type != "agent_message")
            continue;
        std::string part;
        collect_text(payload, part, 0);
        // Without this, a message with no text would leave a bare "User: " or "Agent: " entry.
        if (part.empty())
            continue;
        text += (type == "user_message" ? "User: " : "Agent: ") + part + "\n\n";
    }
    // Keeps the tail, counted in bytes: 300000 bytes lose the first 37856 to leave 262144.
    if (text.size() > kMaxTranscriptBytes)
        text = text.substr(text.size() - kMaxTranscriptBytes);
    auto node = node_of(record, machine_name(ctx));
    node["text"] = std::move(text);
    co_return node;
}

asio::awaitable<Result<json>> collab_set_reception(CallContext& ctx, rpc::Params const& p)
{
    auto record = GW_CO_TRY(record_of(ctx, p));
    bool const paused = GW_CO_TRY(p.boolean("paused"));
    auto& r = reception();
    {
        std::lock_guard guard(r.lock);
        if (paused)
            r.paused.insert(record["id"].get<std::string>());
        else
            r.paused.erase(record["id"].get<std::string>());
    }
    // The chat's own stream says so too: that is what its "Reception paused" strip follows.
    ctx.hub.emit(record["id"].get<std::string>(), { { "type", "reception_changed" }, { "paused", paused } });
    co_return json { { "paused", paused } };
}

asio::awaitable<Result<json>> collab_send(CallContext& ctx, rpc::Params const& p)
{
    auto record = GW_CO_TRY(record_of(ctx, p));
    auto const to = GW_CO_TRY(state::short_string(p, "to", 1024));
    auto const text = GW_CO_TRY(p.string("text"));
    if (text.size() > kMaxMessageBytes)
        co_return std::unexpected(rpc::Error { rpc::code::invalid_params, fmt::format("parameter `text` is over {} bytes", kMaxMessageBytes) });
    auto const reply_to = GW_CO_TRY(p.optional_string("reply_to"));
    auto const request_id = GW_CO_TRY(p.optional_string("request_id"));
    // These two are checked for their type only; the message below carries false and 0 whatever
    // was passed.
    GW_CO_TRY(p.optional_boolean("report"));
    GW_CO_TRY(p.optional_count("hops"));
    auto const session_id = record["id"].get<std::string>();
    auto const from = ctx.hub.peer_of(session_id);
    if (!from)
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no session {}", session_id) });

    // The same request again: a message that arrived is not sent twice, one that did not is retried.
    std::string message_id;
    bool resend = false;
    if (request_id && !request_id->empty()) {
        auto& d = deliveries();
        std::lock_guard guard(d.lock);
        // A known request id brings back its message id. A delivered receipt is returned with
        // nothing emitted; a failed receipt, or one no longer stored, leads to another attempt
        // under the same message id.
        if (auto it = d.by_request.find(*request_id); it != d.by_request.end()) {
            message_id = it->second;
            resend = true;
            if (auto receipt = d.receipts.find(message_id); receipt != d.receipts.end() && receipt->second.value("state", "") == "delivered")
                co_return json { { "message_id", message_id }, { "receipt", receipt->second } };
        } else {
            message_id = new_message_id();
            // Here too the lowest key goes first. A dropped request id counts as new when it comes
            // again.
            if (d.by_request.size() >= kMaxDeliveries)
                d.by_request.erase(d.by_request.begin());
            d.by_request[*request_id] = message_id;
        }
    } else {
        message_id = new_message_id();
    }

    // "laptop/abc" and plain "abc" both give the target "abc". Only the first slash splits, and
    // the part before it is not compared with this machine's name.
    auto const cut = to.find('/');
    auto const target = cut == std::string::npos ? to : to.substr(cut + 1);
    // A chat that addresses itself gets no peer, like an unknown target, so both end in a failed
    // receipt.
    auto const peer = target == session_id ? std::nullopt : ctx.hub.peer_of(target);
    json message { { "type", "agent_message" }, { "message_id", message_id }, { "from", *from },
        { "to", peer.value_or(json { { "handle", to } }) }, { "text", text }, { "direction", "out" }, { "hops", 0 }, { "report", false },
        { "human", true } };
    if (reply_to)
        message["reply_to"] = *reply_to;
    // The sender's chat gets the message before its receipt. On a resend the message was already
    // emitted there, so only the delivery is tried again.
    if (!resend)
        ctx.hub.emit(session_id, message);

    json receipt { { "message_id", message_id }, { "request_id", request_id.value_or("") } };
    if (!peer) {
        receipt["state"] = "failed";
        receipt["reason"] = target == session_id ? "a chat cannot write to itself" : fmt::format("there is no chat {} on this machine", to);
    } else {
        // The target gets the same message with its direction turned round. It can be moved
        // because nothing reads it afterwards.
        message["direction"] = "in";
        receipt["state"] = ctx.hub.emit(target, std::move(message)) ? "delivered" : "failed";
        if (receipt["state"] == "failed")
            receipt["reason"] = "the chat was deleted before the message reached it";
    }
    // A failed delivery is still an answered call: the caller learns of it from the receipt's
    // state, not from an error.
    note_receipt(ctx, session_id, receipt);
    co_return json { { "message_id", message_id }, { "receipt", std::move(receipt) } };
}

asio::awaitable<Result<json>> collab_message_status(CallContext& ctx, rpc::Params const& p)
{
    // Called for its check only: an unknown asking chat ends the call here.
    GW_CO_TRY(record_of(ctx, p));
    auto const message_id = GW_CO_TRY(state::short_string(p, "message_id", 256));
    auto& d = deliveries();
    std::lock_guard guard(d.lock);
    auto it = d.receipts.find(message_id);
    if (it == d.receipts.end())
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no message {}", message_id) });
    // The receipt is copied into the result while the guard is still held, so no other thread can
    // replace it midway.
    co_return it->second;
}

} // namespace gw::collab

#include "collab_methods.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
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
    auto const title = record.value("title", "");
    return json { { "handle", record.value("id", "") }, { "session_id", record.value("id", "") }, { "title", title.empty() ? "New chat" : title },
        { "agent_id", agent::kAgentId }, { "machine_name", machine } };
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The text parts of an item's payload, in order.
void collect_text(json const& value, std::string& out, int depth)
{
    if (depth > 8 || out.size() > kMaxTranscriptBytes)
        return;
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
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
    std::set<std::string> paused;
};

Reception& reception()
{
    static Reception shared;
    return shared;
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
    auto const limit = std::clamp<std::uint64_t>(GW_CO_TRY(p.optional_count("limit")).value_or(20), 1, kMaxChats);
    bool const archived = GW_CO_TRY(p.optional_boolean("include_archived")).value_or(false);
    GW_CO_TRY(p.optional_boolean("local_only"));
    auto const asking = GW_CO_TRY(p.optional_string("session_id"));
    auto const machine = machine_name(ctx);
    auto const wanted = lower(query.value_or(""));
    auto const list = ctx.hub.list_sessions(archived);
    json chats = json::array();
    for (auto const& record : list.value("sessions", json::array())) {
        if (chats.size() >= limit)
            break;
        if (asking && record.value("id", "") == *asking)
            continue;
        auto node = node_of(record, machine);
        if (!wanted.empty() && lower(node["title"].get<std::string>()).find(wanted) == std::string::npos
            && lower(node["session_id"].get<std::string>()).find(wanted) == std::string::npos)
            continue;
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
    for (int steps = 0; steps < 32 && root.contains("parent_session_id") && root["parent_session_id"].is_string(); ++steps) {
        auto parent = ctx.hub.session_record(root["parent_session_id"].get<std::string>());
        if (!parent)
            break;
        root = std::move(*parent);
    }
    auto node = node_of(root, machine);
    node["parent"] = nullptr;
    json children = json::array();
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
    auto page = GW_CO_TRY(ctx.hub.items_page(record["id"].get<std::string>(), std::nullopt, 1000));
    std::string text;
    for (auto const& item : page["items"]) {
        auto const& payload = item["payload"];
        auto const type = payload.value("type", "");
        if (type != "user_message" && type != "agent_message")
            continue;
        std::string part;
        collect_text(payload, part, 0);
        if (part.empty())
            continue;
        text += (type == "user_message" ? "User: " : "Agent: ") + part + "\n\n";
    }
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
    std::lock_guard guard(r.lock);
    if (paused)
        r.paused.insert(record["id"].get<std::string>());
    else
        r.paused.erase(record["id"].get<std::string>());
    co_return json { { "paused", paused } };
}

} // namespace gw::collab

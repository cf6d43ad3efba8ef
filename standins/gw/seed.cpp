/*
 * Writes made-up chats as session files, each with a numbered, timed event log and the items that
 * log adds up to. For each chat, seed_chats works out the number of turns and the end time, has a
 * ChatWriter produce the turns in order, then takes the finished file from it and saves it through
 * the Store. Inside the writer everything goes through emit, whose counter numbers the events and
 * drives the clock, so file() may be called only after the last turn.
 */
#include "seed.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store.hpp"

namespace gw {

namespace {

using nlohmann::json;

// The hub's session file format, and what one turn holds: turn_started, the prompt (started and
// completed), the answer (started, its deltas, completed), the command (started, its output
// lines, completed), turn_completed.
constexpr int kFileFormat = 1;
constexpr std::uint64_t kAnswerDeltas = 20;
constexpr std::uint64_t kOutputLines = 3;
// Comes to 1 + 2 + 22 + 5 + 1 = 31. It must match what ChatWriter::turn emits for kAnswerDeltas
// pieces, because seed_chats derives turn counts and start times from it before anything is
// written.
constexpr std::uint64_t kEventsPerTurn = 1 + 2 + (2 + kAnswerDeltas) + (2 + kOutputLines) + 1;
constexpr std::uint64_t kItemsPerTurn = 3;
constexpr std::uint64_t kEventSpacingMs = 50;

constexpr char const* kSentences[] = {
    "The agent traced the failure to the cache layer, which keeps a stale entry after a reload. ",
    "It read the module that builds the keys and found two callers that disagree on the order. ",
    "A test now covers the reload path, and the fix makes both callers share one helper. ",
    "The build passes on a clean checkout; the old workaround in the loader is gone. ",
};

std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

json text_content(std::string const& text) { return json::array({ { { "type", "text" }, { "text", text } } }); }

// Builds one chat's events and items in order, as the hub would have applied them.
class ChatWriter {
public:
    // Counts back from the wanted end so that the last event falls on last_at_ms: 62 events put
    // the start 3100 ms earlier. This holds only if events is the number really emitted. std::min
    // keeps the unsigned subtraction from wrapping.
    ChatWriter(std::uint64_t events, std::uint64_t last_at_ms)
        : m_first_at_ms(last_at_ms - std::min(last_at_ms, events * kEventSpacingMs))
    {
    }

    void turn(std::string const& prompt, std::string const& cwd, std::uint64_t answer_deltas)
    {
        auto const turn_id = fmt::format("turn-{}", ++m_turns);
        emit({ { "type", "turn_started" }, { "turn", turn_id } });

        json const user { { "type", "user_message" }, { "content", text_content(prompt) } };
        // The prompt is whole from the start, so it has no deltas and its started and completed
        // payloads are the same.
        item(turn_id, user, user, "text", {});

        // Each piece goes both into the list of deltas and onto the full text, so the deltas
        // joined together equal the text of the completed item.
        std::vector<std::string> pieces;
        std::string answer;
        for (std::uint64_t i = 0; i < answer_deltas; ++i) {
            pieces.emplace_back(kSentences[(m_turns + i) % std::size(kSentences)]);
            answer += pieces.back();
        }
        json const answer_start { { "type", "agent_message" }, { "content", text_content("") } };
        json const answer_end { { "type", "agent_message" }, { "content", text_content(answer) } };
        item(turn_id, answer_start, answer_end, "text", pieces);

        auto const command = fmt::format("npm test -- part{}", m_turns);
        std::vector<std::string> lines;
        std::string output;
        for (std::uint64_t i = 0; i < kOutputLines; ++i) {
            lines.push_back(fmt::format("suite {} of part {}: ok\n", i + 1, m_turns));
            output += lines.back();
        }
        json const command_start { { "type", "command_exec" }, { "command", command }, { "cwd", cwd }, { "output", "" } };
        json const command_end { { "type", "command_exec" }, { "command", command }, { "cwd", cwd }, { "output", output }, { "exit_code", 0 } };
        item(turn_id, command_start, command_end, "output", lines);

        auto const tokens = (prompt.size() + answer.size() + output.size()) / 4 + 1;
        emit({ { "type", "turn_completed" }, { "turn", turn_id },
            { "usage", { { "input_tokens", prompt.size() / 4 + 1 }, { "output_tokens", tokens }, { "total_tokens", tokens + prompt.size() / 4 + 1 } } } });
    }

    // The session file, its meta as the hub writes it.
    json file(std::string const& id, std::string const& title, std::filesystem::path const& project) const
    {
        // next_item and next_turn carry on the numbering used here: after two turns they are 7 and
        // 3, the first numbers not yet taken.
        json meta { { "id", id }, { "workspace_path", project.string() }, { "approval_mode", "ask" }, { "title", title },
            { "state", "idle" }, { "created_at_ms", m_first_at_ms }, { "last_activity_ms", m_last_at_ms }, { "last_seq", m_seq },
            { "items_dropped", 0 }, { "next_item", m_items.size() + 1 }, { "next_turn", m_turns + 1 }, { "writes_allowed", false },
            // Read to the end: a seeded chat carries no unread mark.
            { "last_seen_seq", m_seq }, { "last_prompt_ms", m_last_at_ms } };
        return json { { "format", kFileFormat }, { "session", std::move(meta) }, { "items", m_items }, { "events", m_events },
            { "approvals", json::array() }, { "queue", json::array() } };
    }

    std::uint64_t events() const { return m_seq; }
    std::uint64_t items() const { return m_items.size(); }

private:
    // Emits a started event, one delta per piece and a completed event, then records the item with
    // its final payload and the times of the outer two. The id comes from the number of items
    // already recorded and runs on across turns, so the second turn starts at item-4.
    void item(std::string const& turn_id, json const& start, json const& end, char const* delta_type, std::vector<std::string> const& pieces)
    {
        auto const item_id = fmt::format("item-{}", m_items.size() + 1);
        auto const started_at = emit({ { "type", "item_started" }, { "item_id", item_id }, { "turn", turn_id }, { "payload", start } });
        for (auto const& piece : pieces)
            emit({ { "type", "item_delta" }, { "item_id", item_id }, { "delta", { { "type", delta_type }, { "text", piece } } } });
        auto const ended_at = emit({ { "type", "item_completed" }, { "item_id", item_id }, { "turn", turn_id }, { "payload", end } });
        m_items.push_back({ { "item_id", item_id }, { "payload", end }, { "streaming", false }, { "started_at_ms", started_at },
            { "ended_at_ms", ended_at }, { "turn", turn_id } });
    }

    // Numbers and times the event; returns its time.
    std::uint64_t emit(json payload)
    {
        // Raised before use, so the first event is number 1 and m_seq is also the count of events
        // so far, which events() relies on.
        ++m_seq;
        m_last_at_ms = m_first_at_ms + m_seq * kEventSpacingMs;
        m_events.push_back({ { "seq", m_seq }, { "at_ms", m_last_at_ms }, { "payload", std::move(payload) } });
        return m_last_at_ms;
    }

    std::uint64_t m_first_at_ms;
    std::uint64_t m_last_at_ms = 0;
    std::uint64_t m_seq = 0;
    std::uint64_t m_turns = 0;
    json m_events = json::array();
    json m_items = json::array();
};

} // namespace

// Stops at the first failure and returns its text; chats saved before that are not removed here.
// The store is prepared before any session is saved, and the data directory is made before the
// store is opened.
std::expected<SeededChats, std::string> seed_chats(std::filesystem::path const& data_dir, SeedPlan const& plan)
{
    // chats_per_project is a divisor below, and long_chat is filled from the first chat, so
    // neither may be zero.
    if (plan.chats == 0 || plan.chats_per_project == 0)
        return std::unexpected("a seed needs at least one chat and one chat per project");
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected(fmt::format("{}: {}", data_dir.string(), ec.message()));
    Store store(data_dir);
    if (auto prepared = store.prepare(); !prepared)
        return std::unexpected(prepared.error());

    SeededChats out;
    auto const now = now_ms();
    for (std::size_t index = 0; index < plan.chats; ++index) {
        bool const long_chat = index == 0;
        // Integer division groups neighbours: with 5 per project, indexes 0 to 4 share project-01
        // and index 5 opens project-02.
        auto const project = plan.projects_root / fmt::format("project-{:02}", index / plan.chats_per_project + 1);
        std::filesystem::create_directories(project, ec);
        if (ec)
            return std::unexpected(fmt::format("{}: {}", project.string(), ec.message()));

        SeededChat chat;
        chat.id = long_chat ? "seed-long" : fmt::format("seed-{:02}", index + 1);
        chat.title = long_chat ? "Long chat" : fmt::format("Chat {:02}", index + 1);
        chat.project = project;
        chat.first_prompt = fmt::format("The first question of {}", chat.title);

        // Rounds down to whole turns but keeps at least one: 100000 events give 3225 turns, which
        // is 99975 events and leaves 25 for the last answer.
        auto const turns = long_chat ? std::max<std::uint64_t>(1, plan.long_chat_events / kEventsPerTurn) : std::max<std::uint64_t>(1, plan.short_chat_turns);
        auto const events = turns * kEventsPerTurn;
        // The newest chat first in the list, a minute between the others.
        ChatWriter writer(long_chat ? std::max(events, plan.long_chat_events) : events, now - 1000 - index * 60000);
        for (std::uint64_t t = 1; t <= turns; ++t) {
            auto const prompt = t == 1 ? chat.first_prompt : fmt::format("Question {} of {}", t, chat.title);
            // Each extra delta is one more event, so the total comes out exact. The comparison
            // keeps the unsigned subtraction from wrapping when the plan asks for less than one
            // turn.
            auto const extra = long_chat && t == turns && plan.long_chat_events > events ? plan.long_chat_events - events : 0;
            writer.turn(prompt, project.string(), kAnswerDeltas + extra);
        }
        chat.events = writer.events();
        chat.items = writer.items();

        auto text = writer.file(chat.id, chat.title, project).dump(-1, ' ', false, json::error_handler_t::replace);
        if (auto saved = store.save_session(chat.id, text); !saved)
            return std::unexpected(saved.error());
        // Copied first, because the move below leaves chat without its contents.
        if (long_chat)
            out.long_chat = chat;
        out.chats.push_back(std::move(chat));
    }
    return out;
}

} // namespace gw

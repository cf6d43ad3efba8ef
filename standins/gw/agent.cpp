#include "agent.hpp"

#include <cctype>

#include <fmt/format.h>

#include "hub.hpp"
#include "version.hpp"
#include "wakeup.hpp"

namespace gw::agent {

using json = nlohmann::json;

namespace {

// The scripted command: it is shown and its output streams, but nothing runs.
constexpr std::string_view kCommand = "scripted-check --workspace .";

// Prompt text quoted back in replies and notes is cut to this many bytes.
constexpr std::size_t kQuoteBytes = 120;

bool is_word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// At most `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return std::string(text);
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "…";
}

std::string first_line(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return cut_utf8(text, kQuoteBytes);
}

std::size_t word_count(std::string_view text)
{
    std::size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        bool const space = is_space(c);
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

// Waits one pace step unless the turn is already told to stop; then tells whether it is.
asio::awaitable<TurnStop> pause(Hub& hub, std::string const& session_id, Wakeup& wake)
{
    if (auto stop = hub.stop_requested(session_id); stop != TurnStop::none)
        co_return stop;
    co_await wake.wait_for(kPace);
    co_return hub.stop_requested(session_id);
}

// One streamed item: started with `initial`, grown by one delta of `delta_type` per piece,
// completed with `final_payload`.
asio::awaitable<TurnStop> stream_item(Hub& hub, std::string const& session_id, Wakeup& wake, std::string const& turn,
    json initial, std::string_view delta_type, std::vector<std::string> const& pieces, json final_payload)
{
    auto const item_id = hub.new_item_id(session_id);
    if (!hub.emit(session_id, { { "type", "item_started" }, { "item_id", item_id }, { "turn", turn }, { "payload", std::move(initial) } }))
        co_return TurnStop::gone;
    for (auto const& piece : pieces) {
        if (auto stop = co_await pause(hub, session_id, wake); stop != TurnStop::none)
            co_return stop;
        hub.emit(session_id, { { "type", "item_delta" }, { "item_id", item_id }, { "delta", { { "type", delta_type }, { "text", piece } } } });
    }
    if (!hub.emit(session_id, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", turn }, { "payload", std::move(final_payload) } }))
        co_return TurnStop::gone;
    co_return TurnStop::none;
}

json text_content(std::string const& text)
{
    return json::array({ { { "type", "text" }, { "text", text } } });
}

// The file change and its approval; what stopped the turn, if anything.
asio::awaitable<TurnStop> propose_edit(Hub& hub, std::string const& session_id, Wakeup& wake, std::string const& turn,
    std::string const& prompt_text, bool& cancelled)
{
    json const diff { { "unified", new_file_diff(kNotesPath, notes_lines(prompt_text)) }, { "synthetic_hunks", false } };
    json payload { { "type", "file_change" }, { "path", kNotesPath }, { "applied", false }, { "diff", diff } };
    auto const item_id = hub.new_item_id(session_id);
    if (!hub.emit(session_id, { { "type", "item_started" }, { "item_id", item_id }, { "turn", turn }, { "payload", payload } }))
        co_return TurnStop::gone;

    bool applied = true;
    if (!hub.writes_preapproved(session_id)) {
        json request { { "subject", { { "type", "file_write" }, { "path", kNotesPath }, { "diff", diff } } },
            { "reason", "The prompt asked for an edit." }, { "suggestions", json::array() } };
        auto approval_id = hub.open_approval(session_id, std::move(request));
        if (!approval_id)
            co_return TurnStop::gone;
        std::optional<Decision> decision;
        while (!(decision = hub.take_decision(session_id, *approval_id))) {
            if (auto stop = hub.stop_requested(session_id); stop != TurnStop::none)
                co_return stop;
            co_await wake.wait();
        }
        if (decision->kind == DecisionKind::cancel_turn) {
            cancelled = true;
            co_return TurnStop::none;
        }
        applied = decision->kind != DecisionKind::deny;
        hub.emit(session_id, { { "type", "state_changed" }, { "state", "running" } });
    }
    payload["applied"] = applied;
    if (!hub.emit(session_id, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", turn }, { "payload", std::move(payload) } }))
        co_return TurnStop::gone;
    co_return TurnStop::none;
}

asio::awaitable<void> run_turn(Hub& hub, std::string const& session_id, Prompt const& prompt, Wakeup& wake)
{
    auto const& turn = prompt.turn_id;
    auto stopped = [&](TurnStop stop) {
        if (stop == TurnStop::interrupted)
            hub.end_turn_early(session_id, turn, "interrupted");
        return stop != TurnStop::none;
    };

    if (!hub.emit(session_id, { { "type", "state_changed" }, { "state", "running" } }))
        co_return;
    hub.emit(session_id, { { "type", "turn_started" }, { "turn", turn } });

    // 1. The prompt itself.
    auto const user_item = hub.new_item_id(session_id);
    json const user_payload { { "type", "user_message" }, { "content", prompt.content } };
    hub.emit(session_id, { { "type", "item_started" }, { "item_id", user_item }, { "turn", turn }, { "payload", user_payload } });
    hub.emit(session_id, { { "type", "item_completed" }, { "item_id", user_item }, { "turn", turn }, { "payload", user_payload } });

    // 2. The reply.
    bool const edit = asks_for_edit(prompt.text);
    auto const reply = reply_text(prompt.text, edit);
    // The arguments are built before each co_await: GCC 12 cannot keep braced temporaries
    // holding string literals alive across a suspension.
    json reply_start { { "type", "agent_message" }, { "content", text_content("") } };
    json reply_end { { "type", "agent_message" }, { "content", text_content(reply) } };
    auto const reply_pieces = split_for_streaming(reply, 3);
    auto stop = co_await stream_item(hub, session_id, wake, turn, std::move(reply_start), "text", reply_pieces, std::move(reply_end));
    if (stopped(stop))
        co_return;

    // 3. The command.
    auto const cwd = hub.workspace_of(session_id).value_or(".");
    std::vector<std::string> const output {
        fmt::format("checking {}\n", cwd),
        fmt::format("the prompt has {} words\n", word_count(prompt.text)),
        "all good\n",
    };
    std::string all_output;
    for (auto const& line : output)
        all_output += line;
    json command_start { { "type", "command_exec" }, { "command", kCommand }, { "cwd", cwd }, { "output", "" } };
    json command_end { { "type", "command_exec" }, { "command", kCommand }, { "cwd", cwd }, { "output", all_output }, { "exit_code", 0 } };
    stop = co_await stream_item(hub, session_id, wake, turn, std::move(command_start), "output", output, std::move(command_end));
    if (stopped(stop))
        co_return;

    // 4. The file change, when asked for.
    if (edit) {
        bool cancelled = false;
        stop = co_await propose_edit(hub, session_id, wake, turn, prompt.text, cancelled);
        if (stopped(stop))
            co_return;
        if (cancelled) {
            hub.end_turn_early(session_id, turn, "cancelled by the user");
            co_return;
        }
    }

    // 5. The end of the turn.
    if (stopped(co_await pause(hub, session_id, wake)))
        co_return;
    auto const input_tokens = prompt.text.size() / 4 + 1;
    auto const output_tokens = (reply.size() + all_output.size()) / 4 + 1;
    hub.emit(session_id, { { "type", "turn_completed" }, { "turn", turn },
        { "usage", { { "input_tokens", input_tokens }, { "output_tokens", output_tokens }, { "total_tokens", input_tokens + output_tokens } } } });
    hub.emit(session_id, { { "type", "state_changed" }, { "state", "idle" } });
}

} // namespace

json agent_info()
{
    return { { "id", kAgentId }, { "display_name", "Scripted agent" },
        { "description", "The stand-in gateway's own agent: it answers from a script." }, { "notes", nullptr },
        { "icon_light", nullptr }, { "icon_dark", nullptr }, { "subscription_url", nullptr } };
}

json vozozor_row()
{
    return { { "vozozor", kAgentId }, { "label", "Scripted agent" }, { "installed", true }, { "version", version() },
        { "auth", "yes" }, { "detail", "Built into this gateway; it needs no sign-in." }, { "undetermined", false },
        { "auth_methods", json::array() }, { "can_uninstall", false } };
}

json capabilities()
{
    return { { "steer", true }, { "rewind", false }, { "fork", false }, { "persist_rules", false }, { "updated_input", false },
        { "cancel_turn", true }, { "context_usage", false }, { "set_model", false }, { "models", json::array() },
        { "model_options", json::array() }, { "set_mode", false }, { "modes", json::array() }, { "set_effort", false },
        { "efforts", json::array() }, { "set_goal", false }, { "collab", false }, { "commands", json::array() },
        { "commands_between_turns", false } };
}

asio::awaitable<void> run_turns(Hub& hub, std::string session_id, std::shared_ptr<Wakeup> wake)
{
    while (auto prompt = hub.next_turn(session_id))
        co_await run_turn(hub, session_id, *prompt, *wake);
}

bool asks_for_edit(std::string_view text)
{
    constexpr std::string_view kWord = "edit";
    for (std::size_t at = 0; at + kWord.size() <= text.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < kWord.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(text[at + i])) == kWord[i];
        if (!match)
            continue;
        bool const starts = at == 0 || !is_word_char(text[at - 1]);
        bool const ends = at + kWord.size() == text.size() || !is_word_char(text[at + kWord.size()]);
        if (starts && ends)
            return true;
    }
    return false;
}

std::string reply_text(std::string_view prompt_text, bool edit)
{
    auto const quoted = first_line(prompt_text);
    std::string reply = "I am the scripted agent of this gateway. ";
    reply += quoted.empty() ? std::string("Your message had no text.") : fmt::format("You asked: “{}”.", quoted);
    reply += edit ? " I will run a quick check and then propose a change to NOTES.md." : " I will run a quick check.";
    return reply;
}

std::vector<std::string> split_for_streaming(std::string_view text, std::size_t words)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::size_t in_piece = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // One word and the spaces after it.
        while (i < text.size() && is_space(text[i]))
            piece += text[i++];
        bool any = false;
        while (i < text.size() && !is_space(text[i])) {
            piece += text[i++];
            any = true;
        }
        while (i < text.size() && is_space(text[i]))
            piece += text[i++];
        if (any)
            ++in_piece;
        if (in_piece == words || i == text.size()) {
            pieces.push_back(std::move(piece));
            piece.clear();
            in_piece = 0;
        }
    }
    return pieces;
}

std::string new_file_diff(std::string_view path, std::vector<std::string> const& lines)
{
    std::string diff = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", path, lines.size());
    for (auto const& line : lines)
        diff += fmt::format("+{}\n", line);
    return diff;
}

std::vector<std::string> notes_lines(std::string_view prompt_text)
{
    auto const quoted = first_line(prompt_text);
    return { "# Notes", "", fmt::format("- Asked for: {}", quoted.empty() ? std::string("(no text)") : quoted) };
}

} // namespace gw::agent

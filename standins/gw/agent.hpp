// The scripted agent, the one agent this daemon offers ("scripted"). A prompt starts a turn that:
//   1. shows the prompt as a `user_message` item (and names an unnamed chat after it);
//   2. streams a reply as an `agent_message` item, a few words per delta;
//   3. runs one `command_exec` item whose output streams in deltas (nothing is executed: the
//      command and its output are part of the script);
//   4. does what each of the words of `kWords` on the prompt's first line asks (whole words, any case),
//      in the table's order: approvals of each kind, questions, real edits of NOTES.md in the
//      chat's folder, a child chat, a message to another chat, a usage limit, a failure, a goal;
//   5. completes the turn with its usage, moves the chat's goal on, and, in a child chat, reports
//      to the parent.
// Permissions (command, file write, network) are not asked in approval mode "auto" or once allowed
// for the session; questions always are. An interrupt ends the turn as failed with "interrupted";
// a prompt that arrives during a turn waits for it to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace gw {

class Hub;
class Wakeup;

namespace agent {

inline constexpr std::string_view kAgentId = "scripted";

// The time between two deltas of a streamed item, unless GW_STREAM_PACE_MS says otherwise.
inline constexpr std::chrono::milliseconds kPace { 30 };

// The pace the daemon streams at: GW_STREAM_PACE_MS when it holds a whole number of milliseconds
// from 0 to 10,000 (0 streams as fast as the daemon can, for benchmarks that need many events),
// else kPace. Read once.
std::chrono::milliseconds pace();
// The same from a setting's text (null when unset).
std::chrono::milliseconds pace_from(char const* text);

// The path of the file the agent proposes to create, relative to the session's folder.
inline constexpr std::string_view kNotesPath = "NOTES.md";

// The models a chat can switch to, and their efforts.
struct Model {
    std::string_view value;
    std::string_view label;
    std::string_view default_effort;
};
inline constexpr Model kModels[] = {
    { "scripted-quick", "Scripted Quick", "medium" },
    { "scripted-deep", "Scripted Deep", "high" },
};
inline constexpr std::string_view kEfforts[] = { "low", "medium", "high" };

// How far away the reset of the agent's usage limit is: GW_LIMIT_RESET_MS when set (for tests),
// else five minutes.
std::uint64_t limit_reset_ms();
// How long after a reset a scheduled "continue" goes out: 30 s, or the reset's own distance when
// that is shorter.
std::uint64_t continue_delay_ms();

// The `agent_info` of the agent's sessions and its `agents.list` entry.
nlohmann::json agent_info();
// Its row in `vozozor.status`.
nlohmann::json vozozor_row();
// What `capabilities.get` answers for its sessions.
nlohmann::json capabilities();

// Runs the session's queued prompts, one turn after another, until the queue is empty or the
// session is gone. The hub spawns it on the session's strand; `wake` is the session's wakeup,
// which the hub notifies on an interrupt, an approval decision or the session's deletion.
asio::awaitable<void> run_turns(Hub& hub, std::string session_id, std::shared_ptr<Wakeup> wake);

// The words a prompt drives the agent with, in the order their steps run.
enum class Word { edit, command, network, question, questions, plan, form, authorize, child, message, goal, limit, fail, crash };

struct WordInfo {
    Word word;
    std::string_view text;
    std::string_view does;
};

inline constexpr WordInfo kWords[] = {
    { Word::edit, "edit", "asks to write NOTES.md in the chat's folder (a file_write approval) and writes it when allowed" },
    { Word::command, "command", "asks to run `make check` (a command approval); nothing runs" },
    { Word::network, "network", "asks to fetch a web page (a tool approval for web_fetch); nothing is fetched" },
    { Word::question, "question", "asks a question with three options and says which one was chosen" },
    { Word::questions, "questions", "asks a set of questions (single choice, several choices, free text, a secret)" },
    { Word::plan, "plan", "asks to approve a plan, with room for feedback" },
    { Word::form, "form", "asks to fill in a form (text, number, choice, switch)" },
    { Word::authorize, "authorize", "asks to visit an authorization page" },
    { Word::child, "child", "starts a child chat in the same folder, which reports back when its turn ends" },
    { Word::message, "message", "writes to another chat (the one named by its ses- id, else the most recent one) and reports the delivery" },
    { Word::goal, "goal", "sets a goal from the prompt's first line; the turn's tokens count towards it" },
    { Word::limit, "limit", "hits a usage limit: the turn stops and the chat shows the limit notice" },
    { Word::fail, "fail", "fails the turn with an error" },
    { Word::crash, "crash", "stops the agent: the chat shows the stopped banner until Restart" },
};

// The words on the first line of `prompt_text`, each once, in the order of `kWords`.
std::vector<Word> words_in(std::string_view prompt_text);

// Whether the prompt asks for a file change.
bool asks_for_edit(std::string_view prompt_text);

// The name a chat takes from its first prompt: the first line, cut short; empty without text.
std::string title_for(std::string_view prompt_text);

// The reply the agent streams for a prompt.
std::string reply_text(std::string_view prompt_text, bool edit);

// `text` cut into pieces of `words` words each (the spaces stay with the words), whose
// concatenation is `text`.
std::vector<std::string> split_for_streaming(std::string_view text, std::size_t words);

// A unified diff that creates `path` with `lines`.
std::string new_file_diff(std::string_view path, std::vector<std::string> const& lines);

// The lines of the notes file for a prompt: a heading and the prompt's first line, cut short.
std::vector<std::string> notes_lines(std::string_view prompt_text);

} // namespace agent
} // namespace gw

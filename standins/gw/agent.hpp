// The scripted agent, the one agent this daemon offers ("scripted"). A prompt starts a turn that:
//   1. shows the prompt as a `user_message` item;
//   2. streams a reply as an `agent_message` item, a few words per delta;
//   3. runs one `command_exec` item whose output streams in deltas (nothing is executed: the
//      command and its output are part of the script);
//   4. when the prompt contains the word "edit" (any case), proposes a `file_change` creating
//      NOTES.md with a real unified diff, asks for approval and waits for `approval.respond`
//      (unless the session's approval mode is "auto" or writes were allowed for the session);
//      nothing is written to disk, "applied" records the decision;
//   5. completes the turn with its usage.
// An interrupt ends the turn as failed with "interrupted"; a prompt that arrives during a turn
// waits for it to end.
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

// The time between two deltas of a streamed item.
inline constexpr std::chrono::milliseconds kPace { 30 };

// The path of the file the agent proposes to create, relative to the session's folder.
inline constexpr std::string_view kNotesPath = "NOTES.md";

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

// Whether the prompt asks for a file change.
bool asks_for_edit(std::string_view prompt_text);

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

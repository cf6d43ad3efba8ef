/*
 * Plays the turns of a scripted chat agent. run_turns takes a session's prompts from the hub one
 * after another, and run_turn answers each with a run of JSON events: the prompt itself, a
 * streamed reply, a streamed command, the steps that words in the prompt ask for, then usage and
 * completion. Events go out through Hub::emit, and what must outlast a turn is read back with
 * Hub::kept. The steps share one Turn and report false, or nothing, once the turn is over, so
 * their callers just return. A stop request is noticed where a step waits, in pause and ask, and
 * not in between.
 */
#include "agent.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "edits.hpp"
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

// Chat titles made from a prompt are cut to this many bytes.
constexpr std::size_t kTitleBytes = 60;

// The context window the agent reports its use against.
constexpr std::uint64_t kContextWindow = 200'000;

bool is_word_char(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes of non-ASCII text. An underscore is not a word character here, so "edit_file"
    // contains the whole word "edit".
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c)
{
    // A fixed set rather than isspace, so the answer does not depend on the locale; vertical tab
    // and form feed do not count.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// At most `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t max)
{
    // Text that fits comes back as it is, without the ellipsis, so the mark shows that something
    // was dropped.
    if (text.size() <= max)
        return std::string(text);
    std::size_t end = max;
    // Here text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back. For "aé" (61 C3 A9) and max 2, text[2] is
    // A9, so end becomes 1 and only "a" is kept. The index is valid because end starts below
    // text.size().
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    // The ellipsis comes on top of `max`: it takes three bytes in UTF-8, so a cut result can be up
    // to max + 3 bytes long.
    return std::string(text.substr(0, end)) + "…";
}

// The first line that holds any text, trimmed at both ends and cut to kQuoteBytes. Empty when the
// text is empty or only white space, which callers test for to choose another wording.
std::string first_line(std::string_view text)
{
    // Newlines count as space, so blank lines at the top are skipped before the line is taken:
    // "\n\n  fix this \nmore" gives "fix this".
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    // Without a newline find gives npos, and substr then keeps the whole text.
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return cut_utf8(text, kQuoteBytes);
}

// Counts the places where a non-space follows a space or the start, so runs of spaces and spaces
// at the ends add nothing: " a  b\n" has 2 words.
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

// Wall-clock milliseconds since the Unix epoch. The same clock serves for measuring a turn and for
// the reset times sent out in step_limit, which must mean something outside this process.
std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Two lower-case digits per byte, so random_hex(8) gives 16 characters. Used for message and
// request ids, which have to differ from each other.
std::string random_hex(std::size_t bytes)
{
    // One engine per thread, seeded on the thread's first call, so calls from different threads
    // share no state and need no lock.
    thread_local std::mt19937_64 engine { std::random_device {}() };
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out += fmt::format("{:02x}", static_cast<unsigned>(engine() & 0xff));
    return out;
}

// Whether the whole word `word` (lower case) stands in `text`, in any case.
bool has_word(std::string_view text, std::string_view word)
{
    // Written as a sum because text.size() - word.size() would wrap around to a huge number when
    // the text is shorter than the word.
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < word.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(text[at + i])) == word[i];
        if (!match)
            continue;
        // Both neighbours must be absent or not word characters: "Edit, please" contains "edit",
        // while "credit" and "edited" do not. A match that fails this is passed over and the
        // search goes on one byte later.
        bool const starts = at == 0 || !is_word_char(text[at - 1]);
        bool const ends = at + word.size() == text.size() || !is_word_char(text[at + word.size()]);
        if (starts && ends)
            return true;
    }
    return false;
}

// What a turn's steps share.
struct Turn {
    // These five are references, so a Turn must not outlive run_turn's arguments, which run_turns
    // holds while it awaits the turn.
    Hub& hub;
    std::string const& session;
    std::string const& id;
    Wakeup& wake;
    Prompt const& prompt;
    // Taken when the Turn is built, at the start of run_turn; advance_goal measures the turn's
    // length from it.
    std::uint64_t started_ms = now_ms();
    std::size_t output_bytes = 0; // of the agent's own text, for its usage
};

// Waits one pace step unless the turn is already told to stop; then tells whether it is.
asio::awaitable<TurnStop> pause(Hub& hub, std::string const& session_id, Wakeup& wake)
{
    // Checked on both sides of the wait: before it, so that a stop already requested is not held
    // up by a pace step, and after it, so that one made during the wait is seen before the caller
    // emits anything more.
    if (auto stop = hub.stop_requested(session_id); stop != TurnStop::none)
        co_return stop;
    co_await wake.wait_for(pace());
    co_return hub.stop_requested(session_id);
}

// Whether the turn is over because of `stop`; an interrupt ends it here.
bool over(Turn& t, TurnStop stop)
{
    // Only an interrupt is announced here. For the other stops the function just answers true;
    // stream_item, for one, reports `gone` when the hub did not take an event, so there is no use
    // in emitting an end.
    if (stop == TurnStop::interrupted)
        t.hub.end_turn_early(t.session, t.id, "interrupted");
    return stop != TurnStop::none;
}

// One streamed item: started with `initial`, grown by one delta of `delta_type` per piece,
// completed with `final_payload`.
asio::awaitable<TurnStop> stream_item(Hub& hub, std::string const& session_id, Wakeup& wake, std::string const& turn,
    json initial, std::string_view delta_type, std::vector<std::string> const& pieces, json final_payload)
{
    // The id ties the start, the deltas and the completion together. The payloads are taken by
    // value and live in this coroutine, but `pieces` is a reference and must stay alive in the
    // caller until the co_await is done.
    auto const item_id = hub.new_item_id(session_id);
    if (!hub.emit(session_id, { { "type", "item_started" }, { "item_id", item_id }, { "turn", turn }, { "payload", std::move(initial) } }))
        co_return TurnStop::gone;
    for (auto const& piece : pieces) {
        // One pace step comes before each piece, so n pieces take about n steps. A stop here
        // leaves the item started but not completed; the end of the turn has to close it for the
        // reader.
        if (auto stop = co_await pause(hub, session_id, wake); stop != TurnStop::none)
            co_return stop;
        // The result is not looked at: if the chat vanishes between pieces, the next stop check or
        // the completing emit tells.
        hub.emit(session_id, { { "type", "item_delta" }, { "item_id", item_id }, { "delta", { { "type", delta_type }, { "text", piece } } } });
    }
    // The final payload carries the whole text, not the last piece, so the caller must build it to
    // equal the pieces joined together.
    if (!hub.emit(session_id, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", turn }, { "payload", std::move(final_payload) } }))
        co_return TurnStop::gone;
    co_return TurnStop::none;
}

json text_content(std::string const& text)
{
    // Content is a list of blocks; this builds a list holding a single text block.
    return json::array({ { { "type", "text" }, { "text", text } } });
}

// An item that is complete at once.
bool whole_item(Turn& t, json payload)
{
    // One id for both events. The payload is copied into the first and moved into the second, so
    // the order of the two calls matters.
    auto const item_id = t.hub.new_item_id(t.session);
    if (!t.hub.emit(t.session, { { "type", "item_started" }, { "item_id", item_id }, { "turn", t.id }, { "payload", payload } }))
        return false;
    return t.hub.emit(t.session, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", t.id }, { "payload", std::move(payload) } });
}

bool say(Turn& t, std::string const& text)
{
    // The bytes are counted here and not in whole_item, so steps that show tool or command output
    // through whole_item add its size themselves.
    t.output_bytes += text.size();
    return whole_item(t, { { "type", "agent_message" }, { "content", text_content(text) } });
}

// Asks `request` and waits for the person's decision. Nothing when the turn is over: stopped,
// or cancelled from the card (the turn is then ended here).
asio::awaitable<std::optional<Decision>> ask(Turn& t, json request)
{
    // No id means the approval could not be opened; the caller then treats the turn as over,
    // without an end being announced here.
    auto approval_id = t.hub.open_approval(t.session, std::move(request));
    if (!approval_id)
        co_return std::nullopt;
    std::optional<Decision> decision;
    // The decision is looked for before the stop, so an answer that is already there wins over a
    // stop that arrives with it. Both are tested again after each wake-up, since being woken does
    // not say which of them happened.
    while (!(decision = t.hub.take_decision(t.session, *approval_id))) {
        if (over(t, t.hub.stop_requested(t.session)))
            co_return std::nullopt;
        // This wait has no time limit, unlike the one in pause: a card stays open until something
        // wakes the session.
        co_await t.wake.wait();
    }
    if (decision->kind == DecisionKind::cancel_turn) {
        // A cancel arrives as a decision, not as a TurnStop, so over() would not see it and the
        // turn must be ended here.
        t.hub.end_turn_early(t.session, t.id, "cancelled by the user");
        co_return std::nullopt;
    }
    // The chat is put back to running once the person has answered, before the step carries on.
    t.hub.emit(t.session, { { "type", "state_changed" }, { "state", "running" } });
    co_return decision;
}

bool allowed(Decision const& decision)
{
    // Anything but a denial counts as yes. A cancel_turn never gets this far, because ask turns it
    // into an empty result.
    return decision.kind != DecisionKind::deny;
}

// A permission: asked unless the chat allows everything or allowed this session's actions.
asio::awaitable<std::optional<bool>> permission(Turn& t, json subject, std::string reason)
{
    // Callers must tell three results apart: true means go ahead, false means denied while the
    // turn goes on, and nothing means ask found the turn over. A preapproved chat gets true
    // without a card being shown.
    if (t.hub.writes_preapproved(t.session))
        co_return true;
    json request { { "subject", std::move(subject) }, { "reason", std::move(reason) }, { "suggestions", json::array() } };
    auto decision = co_await ask(t, std::move(request));
    if (!decision)
        co_return std::nullopt;
    co_return allowed(*decision);
}

std::string folder_of(Turn& t)
{
    // A session for which the hub has no folder falls back to the current directory.
    return t.hub.folder_of(t.session).value_or(".");
}

// --- the words' steps; each tells whether the turn goes on

// How many writes a chat remembers for undoing; older ones can no longer be put back.
constexpr std::size_t kMaxWritesKept = 16;

// Plans an appended note, shows its diff as an unapplied file change, asks for permission, and
// only then writes. The item is completed in any case where the turn goes on, with `applied`
// telling what became of it.
asio::awaitable<bool> step_edit(Turn& t)
{
    // Read once and kept, so that the plan made before the approval and the write made after it
    // use the same folder.
    auto const folder = folder_of(t);
    auto change = edits::plan_append(folder, kNotesPath, notes_lines(t.prompt.text));
    // A failed plan is shown as an error item and does not end the turn; the result only says
    // whether the chat still took the item.
    if (!change)
        co_return whole_item(t, { { "type", "error" }, { "message", fmt::format("Couldn't prepare the edit: {}", change.error()) } });
    json const diff { { "unified", change->unified }, { "synthetic_hunks", false } };
    json payload { { "type", "file_change" }, { "path", change->path }, { "applied", false }, { "diff", diff } };
    auto const item_id = t.hub.new_item_id(t.session);
    // The item starts before the question is asked, so the change is already in the chat while the
    // approval is open.
    if (!t.hub.emit(t.session, { { "type", "item_started" }, { "item_id", item_id }, { "turn", t.id }, { "payload", payload } }))
        co_return false;

    json subject { { "type", "file_write" }, { "path", change->path }, { "diff", diff } };
    auto allow = co_await permission(t, std::move(subject), "The prompt asked for an edit.");
    // The item stays uncompleted here, because the turn itself is over.
    if (!allow)
        co_return false;
    bool applied = false;
    if (*allow) {
        if (auto written = edits::write(folder, *change); written) {
            applied = true;
            // `before` holds the file's earlier content, or null when the plan found none. An
            // empty file and a missing one therefore stay distinct, which undoing depends on.
            json record { { "turn", t.id }, { "path", change->path }, { "before", change->before ? json(*change->before) : json() } };
            t.hub.update_kept(t.session, "writes", [&](json writes) {
                // The first write in a chat finds no list yet, so anything that is not an array is
                // replaced with an empty one.
                if (!writes.is_array())
                    writes = json::array();
                writes.push_back(record);
                // New records go to the back, so the front is the oldest: a 17th record pushes out
                // the first.
                while (writes.size() > kMaxWritesKept)
                    writes.erase(writes.begin());
                return writes;
            });
        } else {
            // The error is an item of its own, emitted while the file change is still open; that
            // one then completes with `applied` false.
            whole_item(t, { { "type", "error" }, { "message", fmt::format("Couldn't write {}: {}", change->path, written.error()) } });
        }
    }
    payload["applied"] = applied;
    co_return t.hub.emit(t.session, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", t.id }, { "payload", std::move(payload) } });
}

// Asks for leave to run `make check`, then shows a fixed output with exit code 0. No process is
// started, whatever the answer is.
asio::awaitable<bool> step_command(Turn& t)
{
    auto const cwd = folder_of(t);
    json subject { { "type", "command" }, { "argv", json::array({ "make", "check" }) }, { "cwd", cwd } };
    auto allow = co_await permission(t, std::move(subject), "The prompt asked to run a command.");
    if (!allow)
        co_return false;
    // A denial is an answer, not a stop: the agent says so and the turn moves on to the next word.
    if (!*allow)
        co_return say(t, "I left `make check` alone, as you asked.");
    std::string const output = "make check: the scripted agent shows this command; nothing ran\n";
    t.output_bytes += output.size();
    co_return whole_item(t, { { "type", "command_exec" }, { "command", "make check" }, { "cwd", cwd }, { "output", output }, { "exit_code", 0 } });
}

// The same pattern as step_command, for a tool call. The URL is only shown; the output is a fixed
// sentence.
asio::awaitable<bool> step_network(Turn& t)
{
    std::string const url = "https://example.com/";
    json subject { { "type", "tool" }, { "name", "web_fetch" }, { "input", { { "url", url } } } };
    auto allow = co_await permission(t, std::move(subject), "The prompt asked for network access.");
    if (!allow)
        co_return false;
    if (!*allow)
        co_return say(t, "I stayed off the network, as you asked.");
    std::string const output = "the scripted agent fetches nothing; this page is part of its script\n";
    // whole_item does not count bytes, so the output is added to the turn's usage by hand.
    t.output_bytes += output.size();
    co_return whole_item(t, { { "type", "tool_call" }, { "name", "web_fetch" }, { "kind", "fetch" }, { "presentation", { { "url", url } } },
        { "input", { { "url", url } } }, { "output", output } });
}

// A single question with fixed options, whose answer comes back in the decision's updated_input.
asio::awaitable<bool> step_question(Turn& t)
{
    json request { { "subject", { { "type", "question" }, { "prompt", "Which colour should the notes use?" },
                                  { "options", json::array({ "Red", "Green", "Blue" }) } } },
        { "reason", "The prompt asked for a question." }, { "suggestions", json::array() } };
    auto decision = co_await ask(t, std::move(request));
    if (!decision)
        co_return false;
    if (!allowed(*decision))
        co_return say(t, "You skipped the question.");
    // The answer is not compared with the three options, so it may be any string and is cut before
    // being quoted. Without a string the approval still counts, and the last sentence is used.
    if (decision->updated_input && decision->updated_input->is_string())
        co_return say(t, fmt::format("You chose {}.", cut_utf8(decision->updated_input->get<std::string>(), kQuoteBytes)));
    co_return say(t, "You allowed it without choosing a colour.");
}

// Four booleans in a row are easy to swap at the call: they are required, multiple, allow_custom,
// secret, in that order.
json question(std::string_view id, std::string_view prompt, bool required, bool multiple, bool allow_custom, bool secret, json options)
{
    return { { "id", id }, { "prompt", prompt }, { "required", required }, { "multiple", multiple }, { "allow_custom", allow_custom },
        { "secret", secret }, { "options", std::move(options) } };
}

json option(std::string_view id, std::string_view label)
{
    return { { "id", id }, { "label", label } };
}

// The answers of an interaction in a line, secret answers left out.
std::string answers_text(json const& input, std::set<std::string> const& secret)
{
    std::string out;
    // json::value throws on anything but an object, so the input is checked first and a different
    // shape yields an empty text.
    auto const answers = input.is_object() ? input.value("answers", json::object()) : json::object();
    if (!answers.is_object())
        return out;
    // Objects are walked in key order, not in the order of the questions: answers of "small"
    // chosen for `size` and "x" typed for `name` give "name: “x”; size: small". An id with neither
    // a choice nor a text is shown as "nothing".
    for (auto const& [id, answer] : answers.items()) {
        std::vector<std::string> parts;
        if (answer.is_object()) {
            for (auto const& chosen : answer.value("selected", json::array()))
                if (chosen.is_string())
                    parts.push_back(chosen.get<std::string>());
            // This line goes into the chat, so text typed for a secret question is replaced by a
            // fixed mark.
            if (auto text = answer.find("text"); text != answer.end() && text->is_string())
                parts.push_back(secret.contains(id) ? std::string("(a secret)") : fmt::format("“{}”", text->get<std::string>()));
        }
        out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", id, parts.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(parts, ", ")));
    }
    return cut_utf8(out, 4 * kQuoteBytes);
}

// The shared path of the questions, plan, form and authorization steps: wraps the request in an
// approval, waits, and says `approved` or `declined` with whatever the person sent along.
asio::awaitable<bool> interaction(Turn& t, json request, std::string_view approved, std::string_view declined)
{
    // The secret ids and the kind must be read before `request` is moved into `wrapped` below;
    // afterwards it no longer holds them.
    std::set<std::string> secret;
    for (auto const& q : request.value("questions", json::array()))
        if (q.value("secret", false))
            secret.insert(q.value("id", ""));
    auto const kind = request.value("kind", "");
    json wrapped { { "subject", { { "type", "interaction" }, { "request", std::move(request) } } },
        { "reason", fmt::format("The prompt asked for a {}.", kind == "questions" ? "set of questions" : kind) }, { "suggestions", json::array() } };
    auto decision = co_await ask(t, std::move(wrapped));
    if (!decision)
        co_return false;
    if (!allowed(*decision)) {
        auto text = std::string(declined);
        // When declining, the feedback is the decision's message; when approving, it is the
        // input's `feedback` field further down.
        if (decision->message && !decision->message->empty())
            text += fmt::format(" Your feedback: “{}”.", cut_utf8(*decision->message, 2 * kQuoteBytes));
        co_return say(t, text);
    }
    auto text = std::string(approved);
    // An approval without input becomes an empty object, so the parts below add nothing and only
    // the approved sentence is said.
    json const input = decision->updated_input.value_or(json::object());
    if (auto answers = answers_text(input, secret); !answers.empty())
        text += fmt::format(" Answers: {}.", answers);
    if (input.is_object()) {
        // The fields are printed as compact JSON on one line. The `replace` handler matters: by
        // default dump throws on invalid UTF-8, here the bad bytes become replacement characters.
        if (auto fields = input.find("fields"); fields != input.end() && !fields->is_null())
            text += fmt::format(" Fields: {}.", cut_utf8(fields->dump(-1, ' ', false, json::error_handler_t::replace), 4 * kQuoteBytes));
        if (auto feedback = input.find("feedback"); feedback != input.end() && feedback->is_string())
            text += fmt::format(" Your feedback: “{}”.", cut_utf8(feedback->get<std::string>(), 2 * kQuoteBytes));
    }
    co_return say(t, text);
}

// The four questions cover the different forms: a required single choice, an optional multiple
// choice, free text, and free text marked secret.
asio::awaitable<bool> step_questions(Turn& t)
{
    json questions = json::array({
        question("size", "How big should the change be?", true, false, false, false,
            json::array({ option("small", "Small"), option("large", "Large") })),
        question("parts", "Which parts should it touch?", false, true, false, false,
            json::array({ option("docs", "Docs"), option("tests", "Tests"), option("code", "Code") })),
        question("name", "What should the branch be called?", false, false, true, false, json::array()),
        question("token", "Paste a token, if one is needed.", false, false, true, true, json::array()),
    });
    json request { { "kind", "questions" }, { "title", "A few questions" }, { "message", "The scripted agent would like to know a little more." },
        { "questions", std::move(questions) } };
    co_return co_await interaction(t, std::move(request), "Thanks for the answers.", "You skipped the questions.");
}

// Approval changes only the sentence that is said; the plan's three lines are text and start no
// further steps.
asio::awaitable<bool> step_plan(Turn& t)
{
    json request { { "kind", "plan" }, { "title", "The scripted plan" },
        { "message", "1. Read the notes.\n2. Add a line about this prompt.\n3. Report back." }, { "questions", json::array() } };
    co_return co_await interaction(t, std::move(request), "The plan was approved.", "The plan was rejected.");
}

// The form is described by a JSON Schema in which only `name` is required. What comes back in
// `fields` is quoted by interaction and not checked against the schema here.
asio::awaitable<bool> step_form(Turn& t)
{
    json schema { { "type", "object" },
        { "properties",
            { { "name", { { "type", "string" }, { "title", "Name" } } },
                { "count", { { "type", "integer" }, { "title", "How many" }, { "default", 1 } } },
                { "colour", { { "type", "string" }, { "title", "Colour" }, { "enum", json::array({ "red", "green", "blue" }) } } },
                { "notify", { { "type", "boolean" }, { "title", "Tell me when done" } } } } },
        { "required", json::array({ "name" }) } };
    json request { { "kind", "form" }, { "title", "A few details" }, { "message", "Fill in what the scripted agent needs." },
        { "questions", json::array() }, { "schema", std::move(schema) } };
    co_return co_await interaction(t, std::move(request), "Thanks, the form is in.", "You skipped the form.");
}

// The step goes by the person's decision alone; nothing here opens the page or looks at what
// happened there.
asio::awaitable<bool> step_authorize(Turn& t)
{
    json request { { "kind", "authorization" }, { "title", "Sign in to the example service" },
        { "message", "Open the page, sign in, then press Continue." }, { "questions", json::array() }, { "url", "https://example.com/authorize" } };
    co_return co_await interaction(t, std::move(request), "Thanks, carrying on after the authorization.", "You skipped the authorization.");
}

// A message is recorded twice with the same id, "out" in the sender's chat and "in" in the
// receiver's. `from` and `to` are the same in both copies. A report has hops 1, any other message
// 0.
json message_event(std::string const& message_id, json const& from, json const& to, std::string const& text, std::string_view direction,
    bool report)
{
    return { { "type", "agent_message" }, { "message_id", message_id }, { "from", from }, { "to", to }, { "text", text },
        { "direction", direction }, { "hops", report ? 1 : 0 }, { "report", report } };
}

// Shows a dispatch tool call, creates a chat in the same workspace, completes the call with the
// child's handle, then sends the task as a message that starts the child's first turn.
asio::awaitable<bool> step_child(Turn& t)
{
    auto const parent = t.hub.peer_of(t.session);
    auto const workspace = t.hub.workspace_of(t.session);
    if (!parent || !workspace)
        co_return false;
    std::string const title = "Look over the folder";
    std::string const task = "Look over this folder and report what you find.";
    json const input { { "prompt", task }, { "agent", kAgentId }, { "title", title } };
    // Kept in a variable because the same payload is emitted twice: now with an empty output,
    // later with the outcome filled in.
    json call { { "type", "tool_call" }, { "name", "kestrane.dispatch" }, { "kind", "mcp" }, { "input", input }, { "output", "" } };
    auto const item_id = t.hub.new_item_id(t.session);
    if (!t.hub.emit(t.session, { { "type", "item_started" }, { "item_id", item_id }, { "turn", t.id }, { "payload", call } }))
        co_return false;
    // One pace step between start and completion, so the call is seen in progress, and a stop made
    // now prevents the child from being created.
    if (over(t, co_await pause(t.hub, t.session, t.wake)))
        co_return false;

    CreateRequest request;
    request.workspace_path = *workspace;
    // The folder is passed only when it differs from the workspace.
    if (auto folder = folder_of(t); folder != *workspace)
        request.folder = folder;
    request.approval_mode = "auto";
    request.title = title;
    // `session_id` is the field that report_to_parent looks for in the kept parent record to find
    // where to send the report.
    request.parent = json { { "session_id", (*parent)["handle"] }, { "agent_id", kAgentId }, { "title", (*parent)["title"] },
        { "machine_name", (*parent)["machine_name"] } };
    auto created = t.hub.create_session(request);
    // A failure ends the tool call, marked as failed, but not the turn.
    if (!created) {
        call["output"] = fmt::format("could not start the child chat: {}", created.error().message);
        call["presentation"] = { { "failed", true } };
        co_return t.hub.emit(t.session, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", t.id }, { "payload", std::move(call) } });
    }
    auto const child = created->value("id", "");
    auto const child_peer = t.hub.peer_of(child).value_or(json::object());
    // Both chats run here: the child's machine is its parent's.
    json status { { "agent_id", kAgentId }, { "title", title }, { "session_id", child }, { "state", "running" },
        { "machine_name", (*parent)["machine_name"] }, { "machine", (*parent)["machine_name"] },
        { "parent", { { "session_id", (*parent)["handle"] }, { "machine", (*parent)["machine_name"] } } } };
    // The result is dumped to a string, since `output` is text in the other items too.
    call["output"] = json { { "handle", child }, { "status", std::move(status) } }.dump();
    if (!t.hub.emit(t.session, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", t.id }, { "payload", std::move(call) } }))
        co_return false;

    // The task travels as a message, in both chats, and starts the child's first turn.
    auto const message_id = "msg-" + random_hex(8);
    t.hub.emit(t.session, message_event(message_id, *parent, child_peer, task, "out", false));
    // The child needs its own copy before the prompt that follows, so that the message stands
    // ahead of the turn it causes.
    t.hub.emit(child, message_event(message_id, *parent, child_peer, task, "in", false));
    (void)t.hub.prompt(child, text_content(task), task, PromptSource::gateway);
    co_return say(t, fmt::format("I started a child chat, “{}”; it reports back here when its turn ends.", title));
}

// A handle of this machine's chats named in the prompt ("ses-" and its hex digits).
std::optional<std::string> named_session(std::string_view text)
{
    // Goes on to the next "ses-" when one does not qualify: in "see ses-zz and ses-1f, please" the
    // first has no hex digit after the dash, so the result is "ses-1f".
    for (auto at = text.find("ses-"); at != std::string_view::npos; at = text.find("ses-", at + 1)) {
        // Skips matches inside a longer word, such as "uses-1".
        if (at > 0 && is_word_char(text[at - 1]))
            continue;
        // 4 is the length of "ses-"; the digits run up to the first character that is not
        // hexadecimal.
        auto end = at + 4;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > at + 4)
            return std::string(text.substr(at, end - at));
    }
    return std::nullopt;
}

// Writes a greeting to another chat and plays its delivery: the message, a queued receipt, a pace
// step, then a receipt with the outcome.
asio::awaitable<bool> step_message(Turn& t)
{
    std::optional<std::string> target;
    // A named chat counts only if it is another one and the hub knows it; otherwise the newest
    // other chat is taken, even though a handle was named.
    if (auto named = named_session(t.prompt.text); named && *named != t.session && t.hub.peer_of(*named))
        target = named;
    else
        target = t.hub.newest_other_session(t.session);
    auto const from = t.hub.peer_of(t.session);
    // Both peers are read before the pause, so the receiver's title can still be quoted if its
    // chat is gone by then.
    auto const to = target ? t.hub.peer_of(*target) : std::nullopt;
    if (!from || !to)
        co_return say(t, "There is no other chat on this machine to write to.");

    auto const message_id = "msg-" + random_hex(8);
    auto const request_id = "agent-" + random_hex(8);
    auto const text = fmt::format("Hello from “{}”: the scripted agent says hi.", (*from)["title"].get<std::string>());
    if (!t.hub.emit(t.session, message_event(message_id, *from, *to, text, "out", false)))
        co_return false;
    json queued { { "message_id", message_id }, { "state", "queued" }, { "request_id", request_id } };
    // A receiver that is not idle is shown as the reason for the wait. Only the receipt mentions
    // it; the delivery below does not wait for that turn to end.
    if (auto record = t.hub.session_record(*target); record && record->value("state", "idle") != "idle")
        queued["waiting"] = "turn";
    t.hub.emit(t.session, { { "type", "agent_message_delivery" }, { "receipt", std::move(queued) } });
    if (over(t, co_await pause(t.hub, t.session, t.wake)))
        co_return false;

    // The receiving chat may have been deleted during the pause, so the result of this emit
    // decides between delivered and failed.
    bool const delivered = t.hub.emit(*target, message_event(message_id, *from, *to, text, "in", false));
    json receipt { { "message_id", message_id }, { "state", delivered ? "delivered" : "failed" }, { "request_id", request_id } };
    if (!delivered)
        receipt["reason"] = "the chat was deleted before the message reached it";
    t.hub.emit(t.session, { { "type", "agent_message_delivery" }, { "receipt", std::move(receipt) } });
    auto const title = (*to)["title"].get<std::string>();
    co_return say(t, delivered ? fmt::format("My message reached “{}”.", title.empty() ? std::string("New chat") : title)
                               : std::string("My message was not delivered: the chat was deleted."));
}

// Sets an active goal whose objective is the prompt's first line. At the end of the same turn
// advance_goal looks for an active goal and completes it, so iterations goes from 0 to 1.
bool step_goal(Turn& t)
{
    auto objective = first_line(t.prompt.text);
    json goal { { "objective", objective }, { "status", "active" }, { "iterations", 0 }, { "tokens_used", 0 }, { "token_budget", 20000 },
        { "time_used_seconds", 0 } };
    return t.hub.emit(t.session, { { "type", "session_goal" }, { "goal", std::move(goal) } });
}

bool step_limit(Turn& t)
{
    // Taken once, so that the reset and the resume time are counted from the same moment. By
    // default the reset is 300,000 ms ahead and the resume time 30,000 ms after that.
    auto const resets = now_ms() + limit_reset_ms();
    json wait { { "window", "session" }, { "resets_at_ms", resets }, { "attempts", 0 },
        { "alternatives", json::array({ { { "name", "Spare account" }, { "account", "spare" },
                              { "usage", { { "session_used_pct", 12 }, { "weekly_used_pct", 30 } } } } }) } };
    // Only a JSON true sets a resume time; a missing value becomes null and compares unequal.
    if (t.hub.kept(t.session, "limit_continue").value_or(json()) == true)
        wait["resume_at_ms"] = resets + continue_delay_ms();
    t.hub.emit(t.session, { { "type", "session_limit" }, { "wait", std::move(wait) } });
    // The wait details go out before the turn ends. Returning false then makes run_turn leave
    // without usage or a turn_completed event.
    t.hub.end_turn_early(t.session, t.id, "You've hit your 5-hour usage limit.");
    return false;
}

// The same reason appears twice, as an error item in the chat and as the reason the turn ended.
bool step_fail(Turn& t)
{
    std::string const reason = "The scripted agent failed this turn, as the prompt asked.";
    whole_item(t, { { "type", "error" }, { "message", reason } });
    t.hub.end_turn_early(t.session, t.id, reason);
    return false;
}

// The stop is only shown. run_turns keeps running and asks the hub for the next prompt as after
// any other turn.
bool step_crash(Turn& t)
{
    t.hub.emit(t.session, { { "type", "agent_stopped" }, { "reason", "The scripted agent stopped, as the prompt asked." } });
    t.hub.end_turn_early(t.session, t.id, "the agent stopped");
    return false;
}

asio::awaitable<bool> run_word(Turn& t, Word word)
{
    // There is no default case, so compilers that check switches over enums can point out a Word
    // that is added without a step. The steps that never wait are plain functions and are returned
    // without co_await.
    switch (word) {
    case Word::edit:
        co_return co_await step_edit(t);
    case Word::command:
        co_return co_await step_command(t);
    case Word::network:
        co_return co_await step_network(t);
    case Word::question:
        co_return co_await step_question(t);
    case Word::questions:
        co_return co_await step_questions(t);
    case Word::plan:
        co_return co_await step_plan(t);
    case Word::form:
        co_return co_await step_form(t);
    case Word::authorize:
        co_return co_await step_authorize(t);
    case Word::child:
        co_return co_await step_child(t);
    case Word::message:
        co_return co_await step_message(t);
    case Word::goal:
        co_return step_goal(t);
    case Word::limit:
        co_return step_limit(t);
    case Word::fail:
        co_return step_fail(t);
    case Word::crash:
        co_return step_crash(t);
    }
    co_return true;
}

// After a turn ends: an active goal counts the turn and, being scripted, is met at its first check.
void advance_goal(Turn& t, std::uint64_t tokens)
{
    // A chat without a goal gives null here and is left alone, as is a goal that is no longer
    // active.
    auto goal = t.hub.kept(t.session, "goal").value_or(json());
    if (!goal.is_object() || goal.value("status", "") != "active")
        return;
    goal["iterations"] = goal.value("iterations", 0) + 1;
    goal["tokens_used"] = goal.value("tokens_used", std::uint64_t { 0 }) + tokens;
    // Adding 999 before dividing rounds up to whole seconds: 1 ms counts as 1 second, 2,001 ms as
    // 3.
    goal["time_used_seconds"] = goal.value("time_used_seconds", std::uint64_t { 0 }) + (now_ms() - t.started_ms + 999) / 1000;
    goal["status"] = "complete";
    goal["last_reason"] = "The scripted agent checked the goal after this turn and called it met.";
    t.hub.emit(t.session, { { "type", "session_goal" }, { "goal", std::move(goal) } });
}

// A child chat's first finished turn is its report to the chat that started it.
void report_to_parent(Turn& t)
{
    auto parent = t.hub.kept(t.session, "parent").value_or(json());
    // Chats that no other chat started have no such record and send no report.
    if (!parent.is_object() || !parent.contains("session_id") || !parent["session_id"].is_string())
        return;
    // Marks the chat as reported and learns in the same call whether it already was. The mark is
    // set before anything is sent, so a report that cannot be delivered is not tried again on a
    // later turn.
    auto const first = t.hub.update_kept(t.session, "reported", [](json const&) { return json(true); });
    if (!first || *first == true)
        return;
    auto const from = t.hub.peer_of(t.session);
    auto const to = t.hub.peer_of(parent["session_id"].get<std::string>());
    if (!from || !to)
        return;
    auto const message_id = "msg-" + random_hex(8);
    auto const text = fmt::format("Done: I looked over {} and found nothing that needs fixing.", folder_of(t));
    t.hub.emit(t.session, message_event(message_id, *from, *to, text, "out", true));
    // Whether the parent's chat took its copy decides the receipt shown in the child's chat.
    bool const delivered = t.hub.emit(parent["session_id"].get<std::string>(), message_event(message_id, *from, *to, text, "in", true));
    t.hub.emit(t.session, { { "type", "agent_message_delivery" },
                              { "receipt", { { "message_id", message_id }, { "state", delivered ? "delivered" : "failed" } } } });
}

// The sentence of the reply that names what the prompt's words make the agent do next.
std::string plans_text(std::vector<Word> const& words)
{
    // An edit is left out because reply_text announces it in its own sentence; a prompt with no
    // other word therefore adds nothing. The returned text starts with a space, as it is appended
    // to that reply.
    std::vector<std::string_view> named;
    for (auto word : words)
        if (word != Word::edit)
            for (auto const& info : kWords)
                if (info.word == word)
                    named.push_back(info.text);
    if (named.empty())
        return {};
    return fmt::format(" Words I act on: {}.", fmt::join(named, ", "));
}

// Plays one turn from start to end. Only a turn that gets through all five stages emits usage and
// turn_completed; one cut short has its end announced by over, ask or the step that stopped it.
asio::awaitable<void> run_turn(Hub& hub, std::string const& session_id, Prompt const& prompt, Wakeup& wake)
{
    // Filled in field order; started_ms and output_bytes take their defaults, which starts the
    // turn's clock here.
    Turn t { hub, session_id, prompt.turn_id, wake, prompt };
    auto const& turn = prompt.turn_id;

    // If the chat does not take the first event, nothing else is attempted.
    if (!hub.emit(session_id, { { "type", "state_changed" }, { "state", "running" } }))
        co_return;
    hub.emit(session_id, { { "type", "turn_started" }, { "turn", turn } });

    // 1. The prompt itself.
    auto const user_item = hub.new_item_id(session_id);
    json const user_payload { { "type", "user_message" }, { "content", prompt.content } };
    hub.emit(session_id, { { "type", "item_started" }, { "item_id", user_item }, { "turn", turn }, { "payload", user_payload } });
    hub.emit(session_id, { { "type", "item_completed" }, { "item_id", user_item }, { "turn", turn }, { "payload", user_payload } });

    // 2. The reply.
    auto const words = prompt.source == PromptSource::person ? words_in(prompt.text) : std::vector<Word> {};
    // Only a person's prompt gets words. The task that step_child sends is a gateway prompt, so a
    // child's first turn shows just the reply and the command and cannot start children of its
    // own.
    bool const edit = std::find(words.begin(), words.end(), Word::edit) != words.end();
    auto const reply = reply_text(prompt.text, edit) + plans_text(words);
    // Counted in full before streaming, since only a turn that completes uses the number.
    t.output_bytes += reply.size();
    // The arguments are built before each co_await: GCC 12 cannot keep braced temporaries
    // holding string literals alive across a suspension.
    json reply_start { { "type", "agent_message" }, { "content", text_content("") } };
    json reply_end { { "type", "agent_message" }, { "content", text_content(reply) } };
    // Three words per piece. It is a named local because stream_item keeps a reference to it while
    // suspended.
    auto const reply_pieces = split_for_streaming(reply, 3);
    auto stop = co_await stream_item(hub, session_id, wake, turn, std::move(reply_start), "text", reply_pieces, std::move(reply_end));
    if (over(t, stop))
        co_return;

    // 3. The command.
    auto const cwd = folder_of(t);
    // Each line is one streamed piece; the joined text below becomes the completed item's output.
    std::vector<std::string> const output {
        fmt::format("checking {}\n", cwd),
        fmt::format("the prompt has {} words\n", word_count(prompt.text)),
        "all good\n",
    };
    std::string all_output;
    for (auto const& line : output)
        all_output += line;
    t.output_bytes += all_output.size();
    json command_start { { "type", "command_exec" }, { "command", kCommand }, { "cwd", cwd }, { "output", "" } };
    json command_end { { "type", "command_exec" }, { "command", kCommand }, { "cwd", cwd }, { "output", all_output }, { "exit_code", 0 } };
    stop = co_await stream_item(hub, session_id, wake, turn, std::move(command_start), "output", output, std::move(command_end));
    if (over(t, stop))
        co_return;

    // 4. What the words ask for.
    for (auto word : words) {
        // The steps run one after another in the order words_in gave them, and the first that
        // reports the turn over drops the rest.
        if (!co_await run_word(t, word))
            co_return;
    }

    // 5. The end of the turn.
    if (over(t, co_await pause(hub, session_id, wake)))
        co_return;
    // From here on nothing suspends, so the closing events come out without another stop check.
    // Tokens are estimated as a quarter of the bytes plus one and so are never zero: 10 bytes
    // count as 3 tokens.
    std::uint64_t const input_tokens = prompt.text.size() / 4 + 1;
    std::uint64_t const output_tokens = t.output_bytes / 4 + 1;
    // The chat's usage so far: what its context holds, and the tokens of all its turns by kind.
    auto usage = hub.kept(session_id, "usage").value_or(json());
    // Gives 0 for a chat's first turn, when no usage has been kept, and for a key that is missing.
    auto const so_far = [&](char const* key) { return usage.is_object() ? usage.value(key, std::uint64_t { 0 }) : std::uint64_t { 0 }; };
    // The context only grows: each turn adds its input and output to the earlier figure, and
    // nothing here holds it to kContextWindow.
    std::uint64_t const context = so_far("context_tokens") + input_tokens + output_tokens;
    // Carries the new totals, not this turn's increase, so the earlier figures had to be read
    // first.
    hub.emit(session_id, { { "type", "session_usage" },
                             { "usage", { { "context_tokens", context }, { "context_window", kContextWindow },
                                            { "input_tokens", so_far("input_tokens") + input_tokens },
                                            { "output_tokens", so_far("output_tokens") + output_tokens }, { "cache_read_tokens", 0 },
                                            { "cache_write_tokens", 0 },
                                            { "total_tokens", so_far("total_tokens") + input_tokens + output_tokens } } } });
    // The goal is settled before turn_completed goes out, with this turn's tokens only.
    advance_goal(t, input_tokens + output_tokens);
    // Unlike session_usage above, these figures are for this turn alone.
    hub.emit(session_id, { { "type", "turn_completed" }, { "turn", turn },
        { "usage", { { "input_tokens", input_tokens }, { "output_tokens", output_tokens }, { "total_tokens", input_tokens + output_tokens } } } });
    hub.emit(session_id, { { "type", "state_changed" }, { "state", "idle" } });
    // Reached only by turns that ran to the end, so an interrupted first turn leaves the child's
    // report to a later one.
    report_to_parent(t);
}

} // namespace

// How far ahead step_limit puts the reset. The environment is read on each call, so a changed
// value takes effect at once.
std::uint64_t limit_reset_ms()
{
    constexpr std::uint64_t kDefault = 5 * 60 * 1000;
    char const* text = std::getenv("GW_LIMIT_RESET_MS");
    if (text == nullptr || *text == '\0')
        return kDefault;
    char* end = nullptr;
    auto const value = std::strtoull(text, &end, 10);
    // The number must use up the whole text and lie between 1 ms and 24 hours, otherwise five
    // minutes apply. "2000" is taken; "2000ms", "0" and "90000000" are not. A negative number
    // wraps to a huge one and fails the upper bound.
    return *end == '\0' && value > 0 && value <= 24ull * 3600 * 1000 ? value : kDefault;
}

std::chrono::milliseconds pace_from(char const* text)
{
    // strtoull would skip leading blanks and accept a sign, so the first character must be a
    // digit. This also turns away an empty text.
    if (text == nullptr || *text < '0' || *text > '9')
        return kPace;
    char* end = nullptr;
    auto const value = std::strtoull(text, &end, 10);
    // Zero is allowed here, unlike in limit_reset_ms, and asks for no delay; the upper bound is 10
    // seconds, so "10001" falls back to kPace.
    return *end == '\0' && value <= 10'000 ? std::chrono::milliseconds(value) : kPace;
}

std::chrono::milliseconds pace()
{
    // Read once, at the first call, and kept for the life of the process; later changes to the
    // variable have no effect.
    static auto const chosen = pace_from(std::getenv("GW_STREAM_PACE_MS"));
    return chosen;
}

std::uint64_t continue_delay_ms()
{
    // At most 30 seconds, and shorter when the limit itself is: with a reset of 2,000 ms the delay
    // is also 2,000 ms. The type is spelled out because the literal is an int and std::min needs
    // both sides alike.
    return std::min<std::uint64_t>(30'000, limit_reset_ms());
}

json agent_info()
{
    // Fields without a value are sent as null, so the keys are still present for the reader.
    return { { "id", kAgentId }, { "display_name", "Scripted agent" },
        { "description", "The stand-in gateway's own agent: it answers from a script." }, { "notes", nullptr },
        { "icon_light", nullptr }, { "icon_dark", nullptr }, { "subscription_url", nullptr } };
}

json vozozor_row()
{
    // Constant apart from the version: the agent is part of the program, so it always counts as
    // installed and cannot be uninstalled.
    return { { "vozozor", kAgentId }, { "label", "Scripted agent" }, { "installed", true }, { "version", version() },
        { "auth", "yes" }, { "detail", "Built into this gateway; it needs no sign-in." }, { "undetermined", false },
        { "auth_methods", json::array() }, { "can_uninstall", false } };
}

json capabilities()
{
    json options = json::array();
    json models = json::array();
    // The models go out twice in the same order, as full options with labels and as bare values.
    for (auto const& model : kModels) {
        options.push_back({ { "value", model.value }, { "label", model.label }, { "provider", "Scripted" }, { "default_effort", model.default_effort } });
        models.push_back(model.value);
    }
    json efforts = json::array();
    for (auto effort : kEfforts)
        efforts.push_back(effort);
    // These flags promise behaviour, so they have to change along with the code: updated_input is
    // read by step_question and interaction, cancel_turn is handled in ask, and context_usage is
    // emitted by run_turn.
    return { { "steer", true }, { "rewind", true }, { "fork", true }, { "persist_rules", false }, { "updated_input", true },
        { "cancel_turn", true }, { "context_usage", true }, { "set_model", true }, { "models", std::move(models) },
        { "model_options", std::move(options) }, { "set_mode", false }, { "modes", json::array() }, { "set_effort", true },
        { "efforts", std::move(efforts) }, { "set_goal", true }, { "collab", true }, { "commands", json::array() },
        { "commands_between_turns", false } };
}

// The session id and the Wakeup are taken by value, so this coroutine owns them while suspended;
// run_turn and the steps only hold references to them. The hub is a reference and must outlive the
// coroutine.
asio::awaitable<void> run_turns(Hub& hub, std::string session_id, std::shared_ptr<Wakeup> wake)
{
    // One turn at a time: the next prompt is asked for only after the last turn has returned, and
    // the loop ends when the hub has none to give.
    while (auto prompt = hub.next_turn(session_id))
        co_await run_turn(hub, session_id, *prompt, *wake);
}

bool asks_for_edit(std::string_view text)
{
    // Looks at the whole text, while words_in reads the first line only, so the two can disagree
    // about a prompt that says "edit" further down.
    return has_word(text, "edit");
}

std::vector<Word> words_in(std::string_view text)
{
    // Only the first line counts: prompts the gateway writes itself (review requests, forwarded
    // findings) put their own words on later lines, and must not set the agent off.
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    text = text.substr(0, text.find('\n'));
    std::vector<Word> found;
    // The result follows the order of kWords, not that of the prompt, and naming a word twice does
    // not repeat it. This is also the order in which run_turn plays the steps.
    for (auto const& info : kWords)
        if (has_word(text, info.text))
            found.push_back(info.word);
    return found;
}

std::string title_for(std::string_view prompt_text)
{
    auto line = first_line(prompt_text);
    // first_line already cut at a longer bound; a title is shorter.
    if (line.ends_with("…"))
        line.resize(line.size() - std::string_view("…").size());
    // For a line of 200 ASCII characters, first_line leaves 120 and an ellipsis, the ellipsis is
    // taken off, and the title is the first 60 with a new one.
    return cut_utf8(line, kTitleBytes);
}

std::string reply_text(std::string_view prompt_text, bool edit)
{
    // The reply depends only on the arguments, so the same prompt gets the same text. A prompt
    // without text gets its own sentence instead of empty quotes.
    auto const quoted = first_line(prompt_text);
    std::string reply = "I am the scripted agent of this gateway. ";
    reply += quoted.empty() ? std::string("Your message had no text.") : fmt::format("You asked: “{}”.", quoted);
    reply += edit ? " I will run a quick check and then propose a change to NOTES.md." : " I will run a quick check.";
    return reply;
}

// Cuts the text into pieces of `words` words, each with the spaces that follow it. Joined together
// the pieces give back the text exactly, which stream_item's final payload relies on. "one two
// three four" by 3 gives "one two three " and "four"; an empty text gives no pieces.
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
        // False only for a text of nothing but spaces, which still comes out as one piece through
        // the end-of-text test below.
        if (any)
            ++in_piece;
        if (in_piece == words || i == text.size()) {
            pieces.push_back(std::move(piece));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // piece is collected.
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
    // Three entries, each a single line: first_line never returns a newline, so a prompt of many
    // lines still adds only one.
    return { "# Notes", "", fmt::format("- Asked for: {}", quoted.empty() ? std::string("(no text)") : quoted) };
}

} // namespace gw::agent

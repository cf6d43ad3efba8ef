/*
 * Answers the gateway's calls about agents: install and sign-in state, accounts, token usage and
 * limit settings, for a built-in scripted agent and a pretend practice agent. Lasting state sits
 * in one JSON file, while installs, uninstalls, logins and logouts are timed jobs held in memory.
 * Nothing runs in the background: a job's effect reaches the file when a later call brings the
 * jobs forward. Handlers that change the file hold the files lock from read to write, take the
 * jobs lock only after it, and await nothing meanwhile. Usage is summed afresh from the turns kept
 * in the sessions.
 */
#include "vozozor_methods.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "state_file.hpp"
#include "try.hpp"

namespace gw::vozozor {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace fs = std::filesystem;

// The install script in script_of spells this version out in its own lines, so a change here needs
// the same change there.
constexpr std::string_view kPracticeVersion = "1.4.0";
// The one sign-in method that auth_set and accounts_add accept; practice_row offers it under the
// same id.
constexpr std::string_view kKeyMethod = "api_key";
// Measured after secret_param has trimmed the ends.
constexpr std::size_t kMaxSecretBytes = 8192;
// Counts added accounts of one agent; the own login and the saved key don't use up places.
constexpr std::size_t kMaxNamedAccounts = 50;
constexpr std::size_t kMaxAccountNameBytes = 200;
// In milliseconds, like the at_ms times it is compared with.
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 24 * kHour;

// Holds install and sign-in state, accounts, settings and budgets, and the "fail" entries that
// make jobs fail. Jobs themselves are not in it, so one still running when the process ends never
// takes effect.
fs::path agents_file(CallContext& ctx) { return ctx.hub.data_dir() / "standin_agents.json"; }

// One pretend run. Its progress is not stored: job_json and advance_locked both work it out from
// the start time and the number of script lines.
struct Job {
    std::string id;
    std::string kind; // install, uninstall, login, logout
    std::string vozozor;
    std::uint64_t started_at_ms = 0;
    std::vector<std::string> script;
    // Decided when the job starts, but shown only after the last script line, as the end of the
    // log.
    std::optional<std::string> failure;
    // True once the job's end has been dealt with, whether it changed the file or failed. Until
    // then start_job treats it as running.
    bool applied = false;
};

std::string command_of(std::string_view kind)
{
    if (kind == "install")
        return "practice-agent-installer --user";
    if (kind == "uninstall")
        return "practice-agent-installer --remove";
    if (kind == "login")
        return "practice-agent login";
    // Any other kind lands here as a logout. A new kind needs its own branch here, in script_of
    // and in advance_locked.
    return "practice-agent logout";
}

// The number of lines also sets how long the job takes, one kJobStep for each, so adding a line
// makes the job longer.
std::vector<std::string> script_of(std::string_view kind)
{
    if (kind == "install")
        return { "Fetching practice-agent 1.4.0", "Unpacking into ~/.local/share/practice-agent", "Linking practice-agent into ~/.local/bin",
            "Checking practice-agent --version", "Installed practice-agent 1.4.0" };
    if (kind == "uninstall")
        return { "Removing ~/.local/bin/practice-agent", "Removing ~/.local/share/practice-agent", "Uninstalled practice-agent" };
    if (kind == "login")
        return { "Open https://practice.invalid/device in a browser", "and enter the code PRAC-7142", "Waiting for the browser…",
            "Signed in as practice-user" };
    return { "Signing out practice-user", "Signed out" };
}

// Jobs of this process, by kind and agent: the newest of each.
struct Jobs {
    // Guards the two members below. It is not recursive: start_job, jobs_of and read_agents each
    // take it, so none of them may be called while it is held.
    std::mutex lock;
    std::map<std::string, Job> by_key;
    // Starts at 1 again with each process, so job ids are unique only within one run.
    std::uint64_t next_id = 1;
};

// A function-local static is built once, on first use, even when threads race to it.
Jobs& jobs()
{
    static Jobs shared;
    return shared;
}

bool practice_installed(json const& file) { return state::get(state::object_member(file, "practice"), "installed", false); }
// Either the agent's own login or a saved key is enough. Whether the agent is installed is not
// looked at here; practice_row adds that condition.
bool practice_signed_in(json const& file)
{
    auto const& p = state::object_member(file, "practice");
    return state::get(p, "own_login", false) || state::get(p, "held", false);
}

// Moves every job to where time has brought it, and applies the effect of those that ended.
void advance_locked(CallContext& ctx, Jobs& all)
{
    // One reading of the clock serves the whole pass, so all jobs are judged against the same
    // moment.
    auto const now = state::now_ms();
    std::optional<json> file;
    for (auto& [key, job] : all.by_key) {
        // A job of five lines ends five steps after its start. Applied jobs are skipped so that an
        // effect lands once; otherwise an old finished login would set own_login again after every
        // logout.
        if (job.applied || now < job.started_at_ms + job.script.size() * kJobStep.count())
            continue;
        // Set for failed jobs too: start_job would otherwise take a failed one for still running
        // and never let that kind be tried again.
        job.applied = true;
        if (job.failure)
            continue;
        // Read at the first job that takes effect and shared by the later ones, so several jobs
        // ending together build on each other's changes and the file is written once.
        if (!file)
            file = state::read_object(agents_file(ctx));
        // Indexing creates the entry when it is missing, and anything that is not an object is
        // replaced, so the assignments below can't throw on a wrong type.
        auto& p = (*file)["practice"];
        if (!p.is_object())
            p = json::object();
        if (job.kind == "install") {
            p["installed"] = true;
        } else if (job.kind == "uninstall") {
            // Replaces the whole entry, so own_login and held go with it and a later install
            // starts signed out. Accounts added by name live under "accounts" and stay.
            p = json { { "installed", false } };
        } else if (job.kind == "login") {
            p["own_login"] = true;
        } else {
            // A saved key is left alone, so an agent with held set still counts as signed in after
            // this; auth_clear is what drops the key.
            p["own_login"] = false;
        }
    }
    if (file)
        (void)state::write_object(agents_file(ctx), *file);
}

// Shows a job as the clock has it now, without changing it. An install has five lines: after two
// full steps the log holds the first two, progress is 0.4 and the state is "running"; after five
// it is 1.0 and "succeeded" or "failed".
json job_json(Job const& job)
{
    auto const now = state::now_ms();
    // The times are unsigned: if the clock was set back after the start, a plain subtraction would
    // wrap to a huge number and show the job as finished.
    auto const elapsed = now > job.started_at_ms ? now - job.started_at_ms : 0;
    // Capped at the script's length, since a finished job stays listed and its elapsed time goes
    // on growing.
    auto const shown = std::min<std::size_t>(elapsed / static_cast<std::uint64_t>(kJobStep.count()), job.script.size());
    std::string log;
    for (std::size_t i = 0; i < shown; ++i)
        log += job.script[i] + "\n";
    std::string status = "running";
    if (shown == job.script.size()) {
        status = job.failure ? "failed" : "succeeded";
        if (job.failure)
            log += *job.failure + "\n";
    }
    return json { { "id", job.id }, { "vozozor", job.vozozor }, { "kind", job.kind }, { "state", status },
        { "started_at_ms", job.started_at_ms }, { "command", command_of(job.kind) }, { "log_tail", log },
        { "progress", job.script.empty() ? 1.0 : static_cast<double>(shown) / static_cast<double>(job.script.size()) } };
}

// Starts a job of `kind`, or answers the one of that kind and agent still running.
json start_job(CallContext& ctx, std::string const& kind)
{
    auto& all = jobs();
    std::lock_guard guard(all.lock);
    // Must come before the lookup: a job whose time is up but which is not yet applied would
    // otherwise be answered as running, and no new one could start.
    advance_locked(ctx, all);
    auto const key = fmt::format("{}:{}", kind, kPracticeId);
    // A repeated call gets the same job and id back. A finished job doesn't match and is replaced
    // further down, so its log is gone from the status lists.
    if (auto running = all.by_key.find(key); running != all.by_key.end() && !running->second.applied)
        return job_json(running->second);
    Job job;
    job.id = fmt::format("job-{}", all.next_id++);
    job.kind = kind;
    job.vozozor = kPracticeId;
    job.started_at_ms = state::now_ms();
    job.script = script_of(kind);
    auto const file = state::read_object(agents_file(ctx));
    // A string under "fail" for this kind, such as {"fail": {"install": "disk full"}}, makes the
    // job run through all its steps and then fail with that text, with no effect on the agent. It
    // is cut to 4096 bytes.
    if (auto fail = state::object_member(file, "fail").find(kind); fail != state::object_member(file, "fail").end() && fail->is_string())
        job.failure = fail->get<std::string>().substr(0, 4096);
    // Built before the job is moved into the map, as the moved-from one has nothing left to show.
    auto answer = job_json(job);
    all.by_key[key] = std::move(job);
    return answer;
}

// Lists the newest job of each wanted kind, running or ended, in the map's key order rather than
// by start time.
json jobs_of(CallContext& ctx, std::set<std::string> const& kinds)
{
    auto& all = jobs();
    std::lock_guard guard(all.lock);
    advance_locked(ctx, all);
    json list = json::array();
    for (auto const& [key, job] : all.by_key)
        if (kinds.contains(job.kind))
            list.push_back(job_json(job));
    return json { { "jobs", std::move(list) } };
}

// Brings the jobs forward before a read of the agents' state.
json read_agents(CallContext& ctx)
{
    auto& all = jobs();
    std::lock_guard guard(all.lock);
    advance_locked(ctx, all);
    return state::read_object(agents_file(ctx));
}

// Builds the agent's status from the file alone, so callers pass one that read_agents has brought
// up to date or that they have just changed themselves.
json practice_row(json const& file)
{
    auto const& p = state::object_member(file, "practice");
    bool const installed = practice_installed(file);
    // Sign-in marks count only while the agent is installed: a file with held set but installed
    // false gives "no".
    bool const signed_in = installed && practice_signed_in(file);
    std::string detail = "Not installed on this machine.";
    // The saved key is tested first, so it names the sign-in when there is an own login as well.
    if (installed && state::get(p, "held", false))
        detail = "Signed in with a key saved on this machine.";
    else if (signed_in)
        detail = "Signed in with its own login.";
    else if (installed)
        detail = "Sign in to run chats on it.";
    json row { { "vozozor", kPracticeId }, { "label", "Practice agent" }, { "installed", installed },
        { "auth", signed_in ? "yes" : "no" }, { "detail", detail }, { "undetermined", false }, { "can_uninstall", true },
        { "subscription_url", "https://practice.invalid/plans" },
        { "auth_methods",
            json::array({ { { "id", "browser" }, { "kind", "login" }, { "label", "Sign in with a browser" }, { "command", "practice-agent login" } },
                { { "id", kKeyMethod }, { "kind", "paste" }, { "label", "API key" }, { "secret_label", "pk-…" },
                    { "hint", "Paste a key from the practice agent's settings page." } } }) } };
    // Left out entirely, not set to null, when the agent is not installed.
    if (installed)
        row["version"] = kPracticeVersion;
    return row;
}

// The agent named by `vozozor`: "scripted" or "practice".
Result<std::string> agent_param(rpc::Params const& p)
{
    auto id = GW_TRY(state::short_string(p, "vozozor"));
    if (id != agent::kAgentId && id != kPracticeId)
        return std::unexpected(state::invalid("vozozor", fmt::format("names no agent of this gateway: {}", id)));
    return id;
}

// Turns the scripted agent away from calls that make sense only for the practice agent. `what`
// completes the sentence after "it", as in "it needs no key".
Result<void> practice_only(std::string const& id, std::string_view what)
{
    if (id == agent::kAgentId)
        return std::unexpected(state::invalid("vozozor", fmt::format("is the scripted agent, built into this gateway: it {}", what)));
    return {};
}

// Trims blanks and line ends, then checks the rest: " pk-12345 " passes as "pk-12345", while
// "pk-123 45" is refused for the blank inside and "pk-1" for being under 8 bytes.
Result<std::string> secret_param(rpc::Params const& p)
{
    auto secret = GW_TRY(p.string("secret"));
    auto const first = secret.find_first_not_of(" \t\r\n");
    auto const last = secret.find_last_not_of(" \t\r\n");
    secret = first == std::string::npos ? std::string() : secret.substr(first, last - first + 1);
    if (secret.empty())
        return std::unexpected(state::invalid("secret", "must not be empty"));
    if (secret.size() > kMaxSecretBytes)
        return std::unexpected(state::invalid("secret", fmt::format("must be at most {} bytes", kMaxSecretBytes)));
    if (secret.size() < 8 || secret.find_first_of(" \t\r\n") != std::string::npos)
        return std::unexpected(rpc::Error { rpc::code::invalid_params, "That doesn't look like a key: paste the whole key, in one piece." });
    return secret;
}

// Lists an agent's accounts, built-in ones first and then the added ones, and works out the
// default. Nothing is written, so handlers call it both to check an id and to answer after a
// change.
json accounts_answer(json const& file, std::string const& id)
{
    auto const& mine = state::object_member(state::object_member(file, "accounts"), id);
    json accounts = json::array();
    if (id == agent::kAgentId) {
        accounts.push_back({ { "id", "own" }, { "name", "Gateway login" }, { "kind", "own_login" }, { "method", nullptr } });
    } else {
        auto const& p = state::object_member(file, "practice");
        if (state::get(p, "own_login", false))
            accounts.push_back({ { "id", "own" }, { "name", "Own login" }, { "kind", "own_login" }, { "method", nullptr } });
        if (state::get(p, "held", false))
            accounts.push_back({ { "id", "held" }, { "name", "Saved key" }, { "kind", "held" }, { "method", kKeyMethod } });
    }
    // Entries without a string id are passed over, since no call could name them.
    if (auto named = mine.find("named"); named != mine.end() && named->is_array())
        for (auto const& account : *named)
            if (account.is_object() && account.contains("id") && account["id"].is_string())
                accounts.push_back({ { "id", account["id"] }, { "name", state::get(account, "name", "") }, { "kind", "named" },
                    { "method", state::get(account, "method", std::string(kKeyMethod)) } });
    std::string chosen = state::get(mine, "default", std::string());
    bool const listed = std::any_of(accounts.begin(), accounts.end(), [&](json const& a) { return a["id"] == json(chosen); });
    // A stored default that is no longer listed gives way to the first account. That is why
    // accounts_remove needn't clear "default"; with no accounts at all the answer is null.
    if (!listed)
        chosen = accounts.empty() ? std::string() : accounts.front()["id"].get<std::string>();
    json answer { { "accounts", std::move(accounts) }, { "methods", json::array({ kKeyMethod }) }, { "single_reason", nullptr },
        { "logout_command", id == kPracticeId ? json("practice-agent logout") : json(nullptr) } };
    answer["default_account"] = chosen.empty() ? json(nullptr) : json(chosen);
    return answer;
}

// Returns the agent's list of added accounts inside `file`, creating or replacing each level that
// is missing or of the wrong type. The reference points into `file` and must not outlive it.
json& named_accounts(json& file, std::string const& id)
{
    auto& accounts = file["accounts"];
    if (!accounts.is_object())
        accounts = json::object();
    auto& mine = accounts[id];
    if (!mine.is_object())
        mine = json::object();
    auto& named = mine["named"];
    if (!named.is_array())
        named = json::array();
    return named;
}

// --- usage from the kept turns

struct Turn {
    std::uint64_t at_ms;
    std::uint64_t input;
    std::uint64_t output;
    json model;
};

// Walks every listed session page by page and collects the completed turns that carry a usage
// object. A page that can't be read ends that session only; turns already taken from it are kept.
std::vector<Turn> kept_turns(Hub& hub)
{
    std::vector<Turn> turns;
    auto const list = hub.list_sessions(true);
    for (auto const& session : list.value("sessions", json::array())) {
        auto const id = session.value("id", std::string());
        json const model = session.contains("model") ? session["model"] : json(nullptr);
        std::uint64_t after = 0;
        for (int page = 0; page < 10'000; ++page) {
            auto events = hub.events_page(id, after, 1 << 20);
            if (!events)
                break;
            for (auto const& event : (*events)["events"]) {
                auto const& payload = event["payload"];
                if (payload.value("type", "") != "turn_completed" || !payload.contains("usage") || !payload["usage"].is_object())
                    continue;
                auto const& u = payload["usage"];
                // A count that is missing, negative or not a whole number becomes 0, so the turn
                // still enters with what it does have.
                auto count = [&](char const* key) { return u.contains(key) && u[key].is_number_unsigned() ? u[key].get<std::uint64_t>() : 0; };
                turns.push_back({ event.value("at_ms", std::uint64_t { 0 }), count("input_tokens"), count("output_tokens"), model });
            }
            auto const next = (*events)["next_offset"].get<std::uint64_t>();
            // An offset that doesn't move forward would fetch the same page again and count its
            // turns twice, so it ends the session even if more is reported.
            if (!(*events)["more"].get<bool>() || next <= after)
                break;
            after = next;
        }
    }
    return turns;
}

// Sums tokens over three windows that slide with the clock. With the weekly budget of 20,000,
// 1,234 tokens give 6.17 percent, rounded to 6.2; anything over budget shows as 100.
json window_usage(std::vector<Turn> const& turns, json const& budgets)
{
    auto const now = state::now_ms();
    struct Window {
        char const* key;
        std::uint64_t length;
        std::uint64_t budget;
    };
    Window const windows[] = { { "session", 5 * kHour, 2000 }, { "weekly", 7 * kDay, 20'000 }, { "monthly", 30 * kDay, 80'000 } };
    json usage = json::object();
    for (auto const& w : windows) {
        auto budget = budgets.value(w.key, w.budget);
        // A configured 0 falls back to the built-in budget, as the percentage divides by it.
        if (budget == 0)
            budget = w.budget;
        std::uint64_t used = 0;
        std::uint64_t oldest = now;
        for (auto const& turn : turns) {
            // Written as a sum because now - length could wrap below zero in unsigned arithmetic.
            if (turn.at_ms + w.length < now)
                continue;
            used += turn.input + turn.output;
            oldest = std::min(oldest, turn.at_ms);
        }
        double const pct = std::min(100.0, 100.0 * static_cast<double>(used) / static_cast<double>(budget));
        usage[fmt::format("{}_used_pct", w.key)] = std::round(pct * 10.0) / 10.0;
        // The moment the oldest counted turn leaves the window. With no turns, oldest is still
        // now, so the reset lies one full window ahead.
        usage[fmt::format("{}_resets_at_ms", w.key)] = oldest + w.length;
    }
    return usage;
}

// An absent flag takes the fallback, while an error from reading it is passed on to the caller.
Result<bool> optional_flag(rpc::Params const& p, std::string_view name, bool fallback)
{
    auto value = GW_TRY(p.optional_boolean(name));
    return value.value_or(fallback);
}

json settings_of(json const& file)
{
    auto const& s = state::object_member(file, "settings");
    return json { { "continue_at_reset", state::get(s, "continue_at_reset", false) },
        { "switch_accounts_on_limit", state::get(s, "switch_accounts_on_limit", false) } };
}

} // namespace

asio::awaitable<Result<json>> status(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    auto const file = read_agents(ctx);
    co_return json { { "vozozores", json::array({ agent::vozozor_row(), practice_row(file) }) } };
}

asio::awaitable<Result<json>> install(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    std::lock_guard files(state::files_lock());
    // The scripted agent is built in and so always counts as installed. A practice install still
    // running is not reported here: start_job hands back that same job.
    if (id == agent::kAgentId || practice_installed(read_agents(ctx)))
        co_return json { { "already_installed", true } };
    co_return json { { "job", start_job(ctx, "install") } };
}

asio::awaitable<Result<json>> install_status(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    co_return jobs_of(ctx, { "install" });
}

asio::awaitable<Result<json>> uninstall(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    GW_CO_TRY(practice_only(id, "can't be uninstalled"));
    std::lock_guard files(state::files_lock());
    // While an uninstall runs the agent still counts as installed, so a second call gets the
    // running job rather than "not_installed".
    if (!practice_installed(read_agents(ctx)))
        co_return json { { "not_installed", true } };
    co_return json { { "job", start_job(ctx, "uninstall") } };
}

asio::awaitable<Result<json>> uninstall_status(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    co_return jobs_of(ctx, { "uninstall" });
}

asio::awaitable<Result<json>> auth_login(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    GW_CO_TRY(practice_only(id, "needs no sign-in"));
    std::lock_guard files(state::files_lock());
    if (!practice_installed(read_agents(ctx)))
        co_return std::unexpected(state::invalid("vozozor", "names an agent that is not installed on this machine: install it first"));
    co_return json { { "job", start_job(ctx, "login") } };
}

asio::awaitable<Result<json>> auth_login_status(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    // Both kinds share this status call, as there is none for logouts alone.
    co_return jobs_of(ctx, { "login", "logout" });
}

asio::awaitable<Result<json>> auth_logout(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    GW_CO_TRY(practice_only(id, "can't be signed out"));
    std::lock_guard files(state::files_lock());
    // Starts whether or not the agent is installed or signed in; the job's effect is just
    // own_login set to false.
    co_return json { { "job", start_job(ctx, "logout") } };
}

asio::awaitable<Result<json>> auth_set(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    GW_CO_TRY(practice_only(id, "needs no key"));
    auto method = GW_CO_TRY(state::short_string(p, "method"));
    if (method != kKeyMethod)
        co_return std::unexpected(state::invalid("method", fmt::format("names no pasted sign-in of this agent: {}", method)));
    // Only the check matters: the key itself is dropped, and the file records merely that one is
    // held.
    GW_CO_TRY(secret_param(p));
    std::lock_guard files(state::files_lock());
    auto file = read_agents(ctx);
    if (!practice_installed(file))
        co_return std::unexpected(state::invalid("vozozor", "names an agent that is not installed on this machine: install it first"));
    // The check above found "installed" set inside this entry, so it is an object and can be
    // indexed.
    file["practice"]["held"] = true;
    GW_CO_TRY(state::write_object(agents_file(ctx), file));
    auto row = practice_row(file);
    // Changes the text for this answer only; a later status call gives practice_row's own wording.
    row["detail"] = "Key saved on this machine.";
    co_return json { { "status", std::move(row) } };
}

asio::awaitable<Result<json>> auth_clear(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    GW_CO_TRY(practice_only(id, "holds no key"));
    std::lock_guard files(state::files_lock());
    auto file = read_agents(ctx);
    // Without this test, indexing would create a practice entry where there was none, or throw on
    // one that is not an object.
    if (file.contains("practice") && file["practice"].is_object())
        file["practice"]["held"] = false;
    GW_CO_TRY(state::write_object(agents_file(ctx), file));
    co_return json { { "status", practice_row(file) } };
}

asio::awaitable<Result<json>> accounts_list(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    std::lock_guard files(state::files_lock());
    co_return accounts_answer(read_agents(ctx), id);
}

asio::awaitable<Result<json>> accounts_add(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    auto name = GW_CO_TRY(state::short_string(p, "name", kMaxAccountNameBytes));
    auto method = GW_CO_TRY(state::short_string(p, "method"));
    if (method != kKeyMethod)
        co_return std::unexpected(state::invalid("method", fmt::format("names no way to add an account: {}", method)));
    GW_CO_TRY(secret_param(p));
    std::lock_guard files(state::files_lock());
    auto file = read_agents(ctx);
    // This reference stays good while next_account is added to `file` below, because
    // nlohmann::json keeps object members in a std::map, where an insert moves no other member.
    auto& named = named_accounts(file, id);
    if (named.size() >= kMaxNamedAccounts)
        co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this agent already has {} accounts: remove one first", kMaxNamedAccounts) });
    for (auto const& account : named)
        if (state::get(account, "name", "") == name)
            co_return std::unexpected(state::invalid("name", fmt::format("is taken: an account named {} exists", name)));
    // The counter is shared by all agents and is not lowered on removal, so a removed account's id
    // is not handed out again and a stale default can't come to mean a new account.
    std::uint64_t next = state::get(file, "next_account", std::uint64_t { 1 });
    file["next_account"] = next + 1;
    named.push_back({ { "id", fmt::format("acct-{}", next) }, { "name", name }, { "method", method } });
    GW_CO_TRY(state::write_object(agents_file(ctx), file));
    co_return accounts_answer(file, id);
}

asio::awaitable<Result<json>> accounts_remove(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    auto account = GW_CO_TRY(state::short_string(p, "account"));
    std::lock_guard files(state::files_lock());
    auto file = read_agents(ctx);
    auto& named = named_accounts(file, id);
    // Searches the added accounts only, so "own" and "held" can't be removed here; they end
    // through auth_logout and auth_clear.
    auto found = std::find_if(named.begin(), named.end(), [&](json const& a) { return state::get(a, "id", "") == account; });
    if (found == named.end())
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no account {} was added to this agent", account) });
    named.erase(found);
    GW_CO_TRY(state::write_object(agents_file(ctx), file));
    co_return accounts_answer(file, id);
}

asio::awaitable<Result<json>> accounts_set_default(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    auto account = GW_CO_TRY(state::short_string(p, "account"));
    std::lock_guard files(state::files_lock());
    auto file = read_agents(ctx);
    // Checks against the full list, so "own" and "held" can be chosen as well as added accounts,
    // as long as they are listed now.
    auto const before = accounts_answer(file, id);
    bool const listed = std::any_of(before["accounts"].begin(), before["accounts"].end(), [&](json const& a) { return a["id"] == json(account); });
    if (!listed)
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("this agent has no account {}", account) });
    // Called for its effect on `file`: it makes sure the levels indexed on the next line are
    // objects.
    named_accounts(file, id);
    file["accounts"][id]["default"] = account;
    GW_CO_TRY(state::write_object(agents_file(ctx), file));
    co_return accounts_answer(file, id);
}

asio::awaitable<Result<json>> usage(CallContext& ctx, rpc::Params const& p)
{
    auto id = GW_CO_TRY(agent_param(p));
    auto account = GW_CO_TRY(p.optional_string("account"));
    json file;
    {
        // The lock covers the file read only and is released before kept_turns goes through all
        // sessions, so other calls needn't wait for that.
        std::lock_guard files(state::files_lock());
        file = read_agents(ctx);
    }
    auto const now = state::now_ms();
    if (id == kPracticeId)
        co_return json { { "usage", nullptr }, { "detail", "The practice agent doesn't publish account rate-limit windows." }, { "checked_at_ms", now } };
    auto const answer = accounts_answer(file, id);
    if (account && json(*account) != answer["default_account"]) {
        for (auto const& a : answer["accounts"])
            if (a["id"] == json(*account) && a["kind"] == "named")
                co_return json { { "usage", nullptr }, { "detail", "API billing: this key is charged per token and has no usage windows." },
                    { "checked_at_ms", now } };
        if (std::none_of(answer["accounts"].begin(), answer["accounts"].end(), [&](json const& a) { return a["id"] == json(*account); }))
            co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("this agent has no account {}", *account) });
    }
    co_return json { { "usage", window_usage(kept_turns(ctx.hub), state::object_member(file, "budgets")) }, { "detail", nullptr },
        { "checked_at_ms", now } };
}

asio::awaitable<Result<json>> usage_summary(CallContext& ctx, rpc::Params const& p)
{
    auto const from = GW_CO_TRY(p.optional_count("from_ms")).value_or(0);
    // The range includes from and excludes to. Without to_ms it ends a minute from now, so turns
    // stamped this very moment still fall inside.
    auto const to = GW_CO_TRY(p.optional_count("to_ms")).value_or(state::now_ms() + 60'000);
    std::int64_t offset_min = 0;
    std::set<std::string> groups { "day", "agent" };
    if (json const* list = GW_CO_TRY(p.optional_array("group_by"))) {
        // A given list replaces the default grouping rather than adding to it. An empty one groups
        // by nothing and puts all turns in a single row; repeated names collapse in the set.
        groups.clear();
        for (auto const& g : *list) {
            if (!g.is_string() || (g != "day" && g != "agent" && g != "model"))
                co_return std::unexpected(state::invalid("group_by", "must list some of \"day\", \"agent\" and \"model\""));
            groups.insert(g.get<std::string>());
        }
    }
    offset_min = GW_CO_TRY(p.optional_integer("utc_offset_min")).value_or(0);
    if (offset_min > 24 * 60 || offset_min < -24 * 60)
        co_return std::unexpected(state::invalid("utc_offset_min", "must be within a day"));

    // What makes turns share a row. A part that isn't grouped by has the same value for every
    // turn, and the ordering sorts the rows by day, then model.
    struct Key {
        std::int64_t day;
        std::string model;
        bool operator<(Key const& o) const { return std::tie(day, model) < std::tie(o.day, o.model); }
    };
    std::map<Key, std::pair<std::uint64_t, std::uint64_t>> sums;
    std::map<Key, json> models;
    for (auto const& turn : kept_turns(ctx.hub)) {
        if (turn.at_ms < from || turn.at_ms >= to)
            continue;
        auto const local = static_cast<std::int64_t>(turn.at_ms) + offset_min * 60'000;
        // Shifts to local time, cuts to the start of the day and shifts back to UTC. With an
        // offset of 120 minutes, a turn at 169,200,000 becomes 176,400,000 local, is cut to
        // 172,800,000 and gives 165,600,000: 22:00 UTC, which is local midnight.
        std::int64_t const day = groups.contains("day") ? (local / static_cast<std::int64_t>(kDay)) * static_cast<std::int64_t>(kDay) - offset_min * 60'000 : 0;
        // The dumped text keeps its quotes, so a missing model (null) and a model whose name is
        // the string "null" stay in separate rows.
        Key key { day, groups.contains("model") ? turn.model.dump() : std::string() };
        sums[key].first += turn.input;
        sums[key].second += turn.output;
        // Overwritten by each turn, which does no harm: it is read only when grouping by model,
        // and then all turns under one key have the same model.
        models[key] = turn.model;
    }
    json rows = json::array();
    for (auto const& [key, sum] : sums) {
        // "agent" in group_by changes nothing, as every kept turn is counted for the scripted
        // agent and each row names it anyway.
        json row { { "day_ms", key.day }, { "agent_id", agent::kAgentId }, { "tokens", sum.first + sum.second }, { "input", sum.first },
            { "output", sum.second }, { "cost_usd", nullptr }, { "token_kinds_reported", json::array({ "input", "output" }) } };
        if (groups.contains("model"))
            row["model"] = models[key];
        rows.push_back(std::move(row));
    }
    co_return json { { "rows", std::move(rows) }, { "covered_agents", json::array({ agent::kAgentId }) } };
}

asio::awaitable<Result<json>> usage_settings(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    // Read without bringing the jobs forward, since no job touches the settings.
    co_return settings_of(state::read_object(agents_file(ctx)));
}

asio::awaitable<Result<json>> usage_set_settings(CallContext& ctx, rpc::Params const& p)
{
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(agents_file(ctx));
    auto current = settings_of(file);
    // A flag the caller leaves out keeps its present value. Both are read before anything is
    // written, so an error in the second leaves the file as it was.
    auto const continue_at_reset = GW_CO_TRY(optional_flag(p, "continue_at_reset", current["continue_at_reset"].get<bool>()));
    auto const switch_accounts = GW_CO_TRY(optional_flag(p, "switch_accounts_on_limit", current["switch_accounts_on_limit"].get<bool>()));
    file["settings"] = json { { "continue_at_reset", continue_at_reset }, { "switch_accounts_on_limit", switch_accounts } };
    GW_CO_TRY(state::write_object(agents_file(ctx), file));
    co_return settings_of(file);
}

} // namespace gw::vozozor

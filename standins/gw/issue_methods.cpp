/*
 * Answers three RPC methods about GitHub issues by running `gh` as a child process and reshaping
 * the JSON it prints. Parameters are checked first, with folder_param settling the folder gh runs
 * in. gh() then turns a run that didn't start, ran out of time or failed into an error, and
 * parse_output checks the shape of the answer. summary_of builds the issue object that the list
 * and the single view share. Nothing is kept between calls, so the login is asked for again when a
 * call needs it.
 */
#include "issue_methods.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "child_run.hpp"
#include "state_file.hpp"
#include "try.hpp"

namespace gw::issue {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One list serves both `issue list` and `issue view`, because summary_of reads these same keys
// from either answer. A key dropped here would quietly become summary_of's default.
constexpr char const* kFields = "number,title,url,state,labels,assignees,updatedAt";

Result<std::optional<fs::path>> folder_param(rpc::Params const& p, bool required)
{
    auto path = GW_TRY(p.optional_string("path"));
    if (!path) {
        if (required)
            return std::unexpected(rpc::missing_parameter("path"));
        return std::nullopt;
    }
    std::error_code ec;
    // The error_code overload makes a folder that can't be looked at count as no directory instead
    // of throwing. A relative path is refused because its meaning would hang on the daemon's
    // working directory.
    if (path->size() > 4096 || !fs::path(*path).is_absolute() || !fs::is_directory(*path, ec))
        return std::unexpected(state::invalid("path", "must be the full path of a folder on this machine"));
    return fs::path(*path);
}

std::string first_line(std::string const& text)
{
    auto const start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    // Without a newline, find gives npos and the count is merely too large, which substr cuts to
    // the end of the text. "\n  no access\r\nmore" gives "no access".
    auto line = text.substr(start, text.find('\n', start) - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line.substr(0, 500);
}

Result<ChildRun> gh(std::vector<std::string> args, std::optional<fs::path> const& cwd)
{
    args.insert(args.begin(), "gh");
    auto run = run_child(args, { cwd, 20s, 8 << 20 });
    if (!run.started)
        return std::unexpected(rpc::Error { kToolFailed, "gh isn't installed on this machine: install GitHub's gh program to link issues." });
    // With "gh" put in front, args[1] is the subcommand, such as "issue". The timeout is looked at
    // before the exit code so that the message names the limit.
    if (run.timed_out)
        return std::unexpected(rpc::Error { kToolFailed, fmt::format("gh {} took longer than 20 s", args[1]) });
    if (run.exit_code != 0) {
        auto why = first_line(run.err);
        return std::unexpected(rpc::Error { kToolFailed, why.empty() ? fmt::format("gh {} failed", args[1]) : why });
    }
    return run;
}

std::optional<std::string> login(std::optional<fs::path> const& cwd)
{
    // nullopt stands for a failed run, whatever the cause. A run that printed nothing gives an
    // empty string, which issue_status turns into a null login.
    auto run = gh({ "api", "user", "--jq", ".login" }, cwd);
    if (!run)
        return std::nullopt;
    return first_line(run->out);
}

json summary_of(json const& raw, std::optional<std::string> const& me, bool mine)
{
    json labels = json::array();
    for (auto const& label : raw.value("labels", json::array()))
        if (label.is_object() && label.contains("name") && label["name"].is_string())
            labels.push_back(label["name"]);
    // With `mine`, gh has already filtered by assignee, so the flag starts true. Otherwise an
    // assignee must match `me`, and an unknown login leaves it false.
    bool assigned = mine;
    for (auto const& a : raw.value("assignees", json::array()))
        if (me && a.is_object() && a.value("login", "") == *me)
            assigned = true;
    auto state_word = raw.value("state", std::string("open"));
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    // "CLOSED" becomes "closed"; a state other than that is labelled Open.
    for (char& c : state_word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto const number = raw.value("number", std::uint64_t { 0 });
    return json { { "provider", "github" }, { "key", fmt::format("#{}", number) }, { "number", number }, { "url", raw.value("url", "") },
        { "title", raw.value("title", "") }, { "state", state_word }, { "state_label", state_word == "closed" ? "Closed" : "Open" },
        { "labels", std::move(labels) }, { "assigned_to_me", assigned }, { "updated_at_ms", parse_utc(raw.value("updatedAt", "")) } };
}

Result<json> parse_output(std::string const& out, bool array)
{
    auto value = json::parse(out, nullptr, false);
    if (value.is_discarded() || (array ? !value.is_array() : !value.is_object()))
        return std::unexpected(rpc::Error { kToolFailed, "gh answered something that isn't the JSON it was asked for" });
    return value;
}

} // namespace

std::uint64_t parse_utc(std::string_view text)
{
    int y, mo, d, h, mi, s;
    // "2024-05-01T10:20:30Z" has exactly 20 characters. The copy gives sscanf the terminating zero
    // that a string_view may lack; what follows the seconds isn't read.
    if (text.size() < 20 || std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    using namespace std::chrono;
    year_month_day const date { year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)) };
    // ok() refuses days such as 30 February. A second of 60 passes, as in a leap second, and rolls
    // over into the next minute.
    if (!date.ok() || h > 23 || mi > 59 || s > 60)
        return 0;
    auto const at = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
    auto const ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

asio::awaitable<Result<json>> issue_status(CallContext&, rpc::Params const& p)
{
    auto folder = GW_CO_TRY(folder_param(p, false));
    // This run tells a missing gh from a signed-out one: what counts is whether it started, not
    // its exit code.
    auto version = run_child({ "gh", "--version" }, { folder, 10s, 65536 });
    if (!version.started)
        co_return json { { "cli", "missing" }, { "login", nullptr }, { "repo", nullptr },
            { "detail", "gh isn't installed on this machine: install GitHub's gh program to link issues." } };
    auto me = login(folder);
    if (!me)
        co_return json { { "cli", "signed_out" }, { "login", nullptr }, { "repo", nullptr },
            { "detail", "gh isn't signed in on this machine: run `gh auth login` there." } };
    json repo = nullptr;
    json detail = nullptr;
    if (folder) {
        if (auto run = gh({ "repo", "view", "--json", "nameWithOwner", "--jq", ".nameWithOwner" }, folder); run && !first_line(run->out).empty())
            repo = first_line(run->out);
        else
            detail = fmt::format("{} isn't a GitHub repository that gh can see.", folder->string());
    }
    co_return json { { "cli", "ready" }, { "login", me->empty() ? json(nullptr) : json(*me) }, { "repo", repo }, { "detail", detail } };
}

asio::awaitable<Result<json>> issue_list(CallContext&, rpc::Params const& p)
{
    auto folder = GW_CO_TRY(folder_param(p, true));
    auto query = GW_CO_TRY(p.optional_string("query"));
    bool const mine = GW_CO_TRY(p.optional_boolean("mine")).value_or(false);
    // A missing limit means 20; 0 is raised to 1 and 500 lowered to 100 rather than refused.
    auto const limit = std::clamp<std::uint64_t>(GW_CO_TRY(p.optional_count("limit")).value_or(20), 1, kMaxListed);
    if (query && query->size() > 500)
        co_return std::unexpected(state::invalid("query", "must be at most 500 bytes"));
    std::vector<std::string> args { "issue", "list", "--json", kFields, "--limit", std::to_string(limit) };
    if (query && !query->empty()) {
        args.push_back("--search");
        args.push_back(*query);
    }
    if (mine) {
        args.push_back("--assignee");
        args.push_back("@me");
    }
    auto run = GW_CO_TRY(gh(args, folder));
    auto raw = GW_CO_TRY(parse_output(run.out, true));
    // With `mine` the login would change nothing in the summaries, so the extra gh run is saved.
    auto const me = mine ? std::nullopt : login(folder);
    json issues = json::array();
    for (auto const& entry : raw) {
        if (issues.size() >= limit)
            break;
        // An entry without a usable number is dropped, since summary_of would present it as issue
        // #0.
        if (entry.is_object() && entry.contains("number") && entry["number"].is_number_unsigned())
            issues.push_back(summary_of(entry, me, mine));
    }
    co_return json { { "issues", std::move(issues) } };
}

asio::awaitable<Result<json>> issue_get(CallContext&, rpc::Params const& p)
{
    auto folder = GW_CO_TRY(folder_param(p, true));
    auto const number = GW_CO_TRY(p.count("number"));
    if (number == 0 || number > 1'000'000'000)
        co_return std::unexpected(state::invalid("number", "must be an issue number"));
    auto run = GW_CO_TRY(gh({ "issue", "view", std::to_string(number), "--json", std::string(kFields) + ",body,comments" }, folder));
    auto raw = GW_CO_TRY(parse_output(run.out, false));
    auto issue = summary_of(raw, login(folder), false);
    issue["body"] = raw.value("body", "");
    json comments = json::array();
    for (auto const& c : raw.value("comments", json::array())) {
        if (!c.is_object() || comments.size() >= 500)
            continue;
        auto const author = c.contains("author") && c["author"].is_object() ? c["author"].value("login", "") : std::string();
        comments.push_back({ { "author", author }, { "created_at_ms", parse_utc(c.value("createdAt", "")) }, { "body", c.value("body", "") } });
    }
    issue["comments"] = std::move(comments);
    co_return issue;
}

} // namespace gw::issue

// The user's Linear issues: a list or a search as short summaries (`linear_issues`), and one issue
// with its description and comments (`linear_issue`), read from Linear's replies by strict records.
// Every call reads the key file anew and sends through `linear::graphql`.
//
//   auto found = linear::as_identifier(" #eng-42 ");     // "ENG-42"
//   auto list = co_await linear::linear_issues("login bug", true, 20);
#pragma once

#include "linear/linear.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linear {

// How Linear's `data` is read: a required member absent, or any member of the wrong type, makes
// the record unreadable; absent and null both read as absent for an optional one.
struct WireState {
    std::string type;
    std::string name;
};
struct WireComment {
    std::string body;
    std::string created_at;
    std::optional<std::string> user;          // the `name` of `user`
    std::optional<std::string> external_user; // the `name` of `externalUser`
    std::optional<std::string> bot_actor;     // the `name` of `botActor`
};
struct WireIssue {
    std::string identifier;
    std::string title;
    std::string url;
    std::string updated_at;
    std::optional<WireState> state;
    std::optional<std::vector<std::string>> labels; // the `name` of each label node
    std::optional<std::string> assignee_id;
    std::optional<std::string> description;
    std::optional<std::string> branch_name;
    std::optional<std::vector<WireComment>> comments;
};

std::optional<WireIssue> read_issue(nlohmann::json const& value);

// One issue in a list.
struct LinearIssueSummary {
    std::string key; // the identifier
    std::string title;
    std::string url;
    std::string state; // "triage", "backlog", "unstarted", "started", "completed", "canceled"
    std::string state_label;
    std::vector<std::string> labels;
    std::int64_t updated_at_ms = 0;
    bool assigned_to_me = false;
    friend bool operator==(LinearIssueSummary const&, LinearIssueSummary const&) = default;
};

struct LinearComment {
    std::string author;
    std::string body;
    std::int64_t created_at_ms = 0;
    friend bool operator==(LinearComment const&, LinearComment const&) = default;
};

struct LinearIssueDetail {
    LinearIssueSummary summary;
    std::string body;
    std::vector<LinearComment> comments; // oldest first
    std::optional<std::string> branch_name;
    friend bool operator==(LinearIssueDetail const&, LinearIssueDetail const&) = default;
};

// {"provider": "linear", "key", "number": null, "title", "url", "state", "state_label", "labels",
// "updated_at_ms", "assigned_to_me"}; the detail adds "body", "comments", "branch_name".
void to_json(nlohmann::json& out, LinearIssueSummary const& summary);
void to_json(nlohmann::json& out, LinearComment const& comment);
void to_json(nlohmann::json& out, LinearIssueDetail const& detail);

// The issue identifier in `text` ("ENG-42" for " #eng-42"), upper case; nothing for anything else.
std::optional<std::string> as_identifier(std::string_view text);

// An ISO-8601 time ("2024-01-15T10:30:00.5+02:00") as milliseconds since the Unix epoch; nothing
// when it does not read or lies before the epoch.
std::optional<std::int64_t> parse_iso_ms(std::string_view text);

// The issues that read in the array `pointer` finds in `data`, in their order; none when there is
// no array there.
std::vector<WireIssue> issue_nodes(nlohmann::json const& data, std::string_view pointer);

LinearIssueSummary summarize(WireIssue const& issue, std::string_view viewer_id);
LinearIssueDetail detail(WireIssue issue, std::string_view viewer_id);

// The page's commands. `limit` is brought to 1..250 (30 when absent).
asio::awaitable<std::expected<std::vector<LinearIssueSummary>, LinearError>> linear_issues(
    std::optional<std::string> query, bool mine, std::optional<std::uint32_t> limit);
asio::awaitable<std::expected<LinearIssueDetail, LinearError>> linear_issue(std::string key);

}

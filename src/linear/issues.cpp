#include "linear/issues.hpp"

#include "linear/detail/text.hpp"
#include "pairings/pairing_string.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <tuple>

namespace linear {

namespace {

constexpr std::uint32_t DEFAULT_LIMIT = 30;
constexpr std::uint32_t MAX_LIMIT = 250;

// The documents, exactly as sent; user text only ever travels in their variables.
constexpr char const ALL_OPEN[] =
    "query($n: Int!) { issues(first: $n, orderBy: updatedAt, filter: { state: { type: { nin: [\"completed\", "
    "\"canceled\"] } } }) { nodes { identifier title url updatedAt state { type name } labels { nodes { name } } "
    "assignee { id } } } }";
constexpr char const MINE_OPEN[] =
    "query($n: Int!) { viewer { assignedIssues(first: $n, orderBy: updatedAt, filter: { state: { type: { nin: "
    "[\"completed\", \"canceled\"] } } }) { nodes { identifier title url updatedAt state { type name } labels { nodes "
    "{ name } } assignee { id } } } } }";
constexpr char const SEARCH[] =
    "query($term: String!, $n: Int!) { searchIssues(term: $term, first: $n) { nodes { identifier title url updatedAt "
    "state { type name } labels { nodes { name } } assignee { id } } } }";
constexpr char const EXACT[] =
    "query($id: String!) { issue(id: $id) { identifier title url updatedAt state { type name } labels { nodes { name "
    "} } assignee { id } } }";
constexpr char const FULL[] =
    "query($id: String!) { issue(id: $id) { identifier title url updatedAt state { type name } labels { nodes { name "
    "} } assignee { id } description branchName comments(first: 50) { nodes { body createdAt user { name } "
    "externalUser { name } botActor { name } } } } }";

// A member: absent (or null), present with the right type, or of the wrong type (`bad`).
struct Member {
    nlohmann::json const* value = nullptr;
    bool bad = false;
};

Member member(nlohmann::json const& object, char const* key, nlohmann::json::value_t type)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (it->type() != type)
        return {nullptr, true};
    return {&*it, false};
}

Member string_of(nlohmann::json const& object, char const* key)
{
    return member(object, key, nlohmann::json::value_t::string);
}

Member object_of(nlohmann::json const& object, char const* key)
{
    return member(object, key, nlohmann::json::value_t::object);
}

// A required string member, or nothing.
std::optional<std::string> required_string(nlohmann::json const& object, char const* key)
{
    auto const m = string_of(object, key);
    if (!m.value)
        return std::nullopt;
    return m.value->get<std::string>();
}

// An optional member read by `read`: nothing when absent; `bad` when present but unreadable.
template<typename T, typename Read>
bool optional_record(nlohmann::json const& object, char const* key, std::optional<T>& out, Read read)
{
    auto const m = object_of(object, key);
    if (m.bad)
        return false;
    if (!m.value)
        return true;
    auto value = read(*m.value);
    if (!value)
        return false;
    out = std::move(*value);
    return true;
}

bool optional_string(nlohmann::json const& object, char const* key, std::optional<std::string>& out)
{
    auto const m = string_of(object, key);
    if (m.bad)
        return false;
    if (m.value)
        out = m.value->get<std::string>();
    return true;
}

std::optional<std::string> read_named(nlohmann::json const& value)
{
    return required_string(value, "name");
}

template<typename T, typename Read>
std::optional<std::vector<T>> read_nodes(nlohmann::json const& value, Read read)
{
    auto const m = member(value, "nodes", nlohmann::json::value_t::array);
    if (!m.value)
        return std::nullopt;
    std::vector<T> out;
    for (auto const& node : *m.value) {
        if (!node.is_object())
            return std::nullopt;
        auto item = read(node);
        if (!item)
            return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

std::optional<WireState> read_state(nlohmann::json const& value)
{
    auto type = required_string(value, "type");
    auto name = required_string(value, "name");
    if (!type || !name)
        return std::nullopt;
    return WireState {std::move(*type), std::move(*name)};
}

std::optional<WireComment> read_comment(nlohmann::json const& value)
{
    WireComment comment;
    auto body = required_string(value, "body");
    auto created = required_string(value, "createdAt");
    if (!body || !created)
        return std::nullopt;
    comment.body = std::move(*body);
    comment.created_at = std::move(*created);
    if (!optional_record(value, "user", comment.user, read_named)
        || !optional_record(value, "externalUser", comment.external_user, read_named)
        || !optional_record(value, "botActor", comment.bot_actor, read_named))
        return std::nullopt;
    return comment;
}

std::string category_of(std::optional<WireState> const& state)
{
    if (!state)
        return "unstarted";
    auto const& type = state->type;
    if (type == "triage" || type == "backlog" || type == "started" || type == "completed" || type == "canceled")
        return type;
    if (type == "duplicate")
        return "canceled";
    return "unstarted";
}

bool closed(LinearIssueSummary const& summary)
{
    return summary.state == "completed" || summary.state == "canceled";
}

// Open before closed; within each, the newer first; ties keep their order.
void order(std::vector<LinearIssueSummary>::iterator first, std::vector<LinearIssueSummary>::iterator last)
{
    std::stable_sort(first, last, [](LinearIssueSummary const& a, LinearIssueSummary const& b) {
        if (closed(a) != closed(b))
            return !closed(a);
        return a.updated_at_ms > b.updated_at_ms;
    });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The decimal number in `text`, which must be all ASCII digits.
std::optional<std::int64_t> digits(std::string_view text)
{
    if (text.empty() || !std::ranges::all_of(text, is_ascii_digit))
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

// Days from 1970-01-01 to the date, counted from years that begin on 1 March.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t const yoe = y - era * 400;
    std::int64_t const doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    std::int64_t const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::size_t utf8_length(unsigned char lead)
{
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
}

LinearError not_in_workspace(std::string const& id)
{
    return {Code::not_found, id + " isn't in your Linear workspace."};
}

}

std::optional<WireIssue> read_issue(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    WireIssue issue;
    auto identifier = required_string(value, "identifier");
    auto title = required_string(value, "title");
    auto url = required_string(value, "url");
    auto updated = required_string(value, "updatedAt");
    if (!identifier || !title || !url || !updated)
        return std::nullopt;
    issue.identifier = std::move(*identifier);
    issue.title = std::move(*title);
    issue.url = std::move(*url);
    issue.updated_at = std::move(*updated);
    auto labels = [](nlohmann::json const& v) { return read_nodes<std::string>(v, read_named); };
    auto comments = [](nlohmann::json const& v) { return read_nodes<WireComment>(v, read_comment); };
    auto assignee = [](nlohmann::json const& v) { return required_string(v, "id"); };
    if (!optional_record(value, "state", issue.state, read_state) || !optional_record(value, "labels", issue.labels, labels)
        || !optional_record(value, "assignee", issue.assignee_id, assignee)
        || !optional_string(value, "description", issue.description)
        || !optional_string(value, "branchName", issue.branch_name)
        || !optional_record(value, "comments", issue.comments, comments))
        return std::nullopt;
    return issue;
}

void to_json(nlohmann::json& out, LinearIssueSummary const& summary)
{
    out = nlohmann::json::object();
    out["provider"] = "linear";
    out["key"] = summary.key;
    out["number"] = nullptr;
    out["title"] = summary.title;
    out["url"] = summary.url;
    out["state"] = summary.state;
    out["state_label"] = summary.state_label;
    out["labels"] = summary.labels;
    out["updated_at_ms"] = summary.updated_at_ms;
    out["assigned_to_me"] = summary.assigned_to_me;
}

void to_json(nlohmann::json& out, LinearComment const& comment)
{
    out = nlohmann::json {{"author", comment.author}, {"body", comment.body}, {"created_at_ms", comment.created_at_ms}};
}

void to_json(nlohmann::json& out, LinearIssueDetail const& detail)
{
    to_json(out, detail.summary);
    out["body"] = detail.body;
    out["comments"] = detail.comments;
    out["branch_name"] = detail.branch_name ? nlohmann::json(*detail.branch_name) : nlohmann::json(nullptr);
}

std::optional<std::string> as_identifier(std::string_view text)
{
    // 1.
    text = pairings::trim_whitespace(text);
    while (text.starts_with('#'))
        text.remove_prefix(1);
    // 2.
    auto const dash = text.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto const prefix = text.substr(0, dash);
    auto const number = text.substr(dash + 1);
    if (prefix.empty() || !is_ascii_letter(prefix.front())
        || !std::ranges::all_of(prefix, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); }))
        return std::nullopt;
    if (number.empty() || !std::ranges::all_of(number, is_ascii_digit))
        return std::nullopt;
    // 3.
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return out;
}

std::optional<std::int64_t> parse_iso_ms(std::string_view text)
{
    // 1.
    text = pairings::trim_whitespace(text);
    if (text.size() < 19)
        return std::nullopt;
    // 2. Fields of ASCII digits only, so one never splits a character.
    auto const year = digits(text.substr(0, 4));
    auto const month = digits(text.substr(5, 2));
    auto const day = digits(text.substr(8, 2));
    auto const hour = digits(text.substr(11, 2));
    auto const minute = digits(text.substr(14, 2));
    auto const second = digits(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    // 3.
    std::int64_t millis = 0;
    std::string_view zone = text.substr(19);
    if (zone.starts_with('.')) {
        zone.remove_prefix(1);
        std::size_t n = 0;
        while (n < zone.size() && is_ascii_digit(zone[n]))
            ++n;
        std::string fraction(zone.substr(0, std::min<std::size_t>(n, 3)));
        fraction.resize(3, '0');
        millis = *digits(fraction);
        zone.remove_prefix(n);
    }
    // 4.
    std::int64_t offset_minutes = 0;
    if (!zone.empty() && zone != "Z" && zone != "z") {
        bool const behind = zone.front() == '-';
        zone.remove_prefix(std::min(zone.size(), utf8_length(static_cast<unsigned char>(zone.front()))));
        std::string rest;
        for (char c : zone)
            if (c != ':')
                rest.push_back(c);
        if (rest.size() < 4)
            return std::nullopt;
        auto const hours = digits(std::string_view(rest).substr(0, 2));
        auto const minutes = digits(std::string_view(rest).substr(2, 2));
        if (!hours || !minutes)
            return std::nullopt;
        offset_minutes = (*hours * 60 + *minutes) * (behind ? -1 : 1);
    }
    // 5, 6.
    std::int64_t const result = days_from_civil(*year, *month, *day) * 86'400'000
        + (*hour * 3600 + *minute * 60 + *second - offset_minutes * 60) * 1000 + millis;
    if (result < 0)
        return std::nullopt;
    return result;
}

std::vector<WireIssue> issue_nodes(nlohmann::json const& data, std::string_view pointer)
{
    std::vector<WireIssue> out;
    auto const* found = wire::at_pointer(data, pointer);
    if (!found || !found->is_array())
        return out;
    for (auto const& element : *found)
        if (auto issue = read_issue(element))
            out.push_back(std::move(*issue));
    return out;
}

LinearIssueSummary summarize(WireIssue const& issue, std::string_view viewer_id)
{
    LinearIssueSummary summary;
    summary.key = issue.identifier;
    summary.title = issue.title;
    summary.url = issue.url;
    summary.state = category_of(issue.state);
    summary.state_label = issue.state ? issue.state->name : std::string();
    if (issue.labels)
        summary.labels = *issue.labels;
    summary.updated_at_ms = parse_iso_ms(issue.updated_at).value_or(0);
    summary.assigned_to_me = issue.assignee_id && *issue.assignee_id == viewer_id;
    return summary;
}

LinearIssueDetail detail(WireIssue issue, std::string_view viewer_id)
{
    LinearIssueDetail out;
    // 1, 2.
    out.summary = summarize(issue, viewer_id);
    out.body = issue.description.value_or(std::string());
    // 3.
    if (issue.comments) {
        for (auto& comment : *issue.comments) {
            auto author = comment.user ? *comment.user
                : comment.external_user ? *comment.external_user
                : comment.bot_actor     ? *comment.bot_actor
                                        : std::string("Linear");
            out.comments.push_back({std::move(author), std::move(comment.body), parse_iso_ms(comment.created_at).value_or(0)});
        }
    }
    // 4.
    std::ranges::stable_sort(out.comments, {}, &LinearComment::created_at_ms);
    // 5.
    if (issue.branch_name && !issue.branch_name->empty())
        out.branch_name = std::move(issue.branch_name);
    return out;
}

asio::awaitable<std::expected<std::vector<LinearIssueSummary>, LinearError>> linear_issues(
    std::optional<std::string> query, bool mine, std::optional<std::uint32_t> limit)
{
    using namespace asio::experimental::awaitable_operators;

    // 1.
    auto const file = load_file();
    if (!file)
        co_return std::unexpected(LinearError {Code::not_connected, NOT_CONNECTED});

    // 2.
    std::uint32_t const n = std::clamp<std::uint32_t>(limit.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);

    // 3.
    std::string const term = query ? std::string(pairings::trim_whitespace(*query)) : std::string();

    std::vector<LinearIssueSummary> list;
    if (term.empty()) {
        // 4. A list: every issue that reads, in Linear's order.
        nlohmann::json variables {{"n", n}};
        auto data = co_await graphql(file->key, mine ? MINE_OPEN : ALL_OPEN, std::move(variables));
        if (!data)
            co_return std::unexpected(std::move(data).error());
        for (auto const& issue : issue_nodes(*data, mine ? "/viewer/assignedIssues/nodes" : "/issues/nodes"))
            list.push_back(summarize(issue, file->viewer_id));
        order(list.begin(), list.end());
        list.resize(std::min<std::size_t>(list.size(), n));
        co_return list;
    }

    // 5. The search, and the exact hit beside it when the text is an identifier: both answer
    // before either is looked at, and one failing does not cancel the other.
    auto const identifier = as_identifier(term);
    std::expected<nlohmann::json, LinearError> searched;
    std::optional<std::expected<nlohmann::json, LinearError>> exact;
    nlohmann::json search_variables {{"term", term}, {"n", n}};
    if (identifier) {
        nlohmann::json exact_variables {{"id", *identifier}};
        auto search_call = graphql(file->key, SEARCH, std::move(search_variables));
        auto exact_call = graphql(file->key, EXACT, std::move(exact_variables));
        auto both = co_await (std::move(search_call) && std::move(exact_call));
        searched = std::move(std::get<0>(both));
        exact = std::move(std::get<1>(both));
    } else {
        searched = co_await graphql(file->key, SEARCH, std::move(search_variables));
    }

    // 6.
    std::optional<WireIssue> hit;
    if (exact) {
        if (!*exact) {
            if (exact->error().code != Code::not_found)
                co_return std::unexpected(std::move(*exact).error());
        } else if (exact->value().is_object()) {
            if (auto it = exact->value().find("issue"); it != exact->value().end())
                hit = read_issue(*it);
        }
    }
    if (!searched)
        co_return std::unexpected(std::move(searched).error());

    // 7. Each identifier once; the exact hit keeps its place before its copy.
    auto add = [&](WireIssue const& issue) {
        if (std::ranges::any_of(list, [&](auto const& s) { return s.key == issue.identifier; }))
            return;
        list.push_back(summarize(issue, file->viewer_id));
    };
    if (hit)
        add(*hit);
    for (auto const& issue : issue_nodes(*searched, "/searchIssues/nodes"))
        add(issue);

    // 8.
    if (mine)
        std::erase_if(list, [](auto const& s) { return !s.assigned_to_me; });
    bool const pinned = identifier && !list.empty() && list.front().key == *identifier;

    // 9, 10.
    order(list.begin() + (pinned ? 1 : 0), list.end());
    list.resize(std::min<std::size_t>(list.size(), n));
    co_return list;
}

asio::awaitable<std::expected<LinearIssueDetail, LinearError>> linear_issue(std::string key)
{
    // 1.
    auto const file = load_file();
    if (!file)
        co_return std::unexpected(LinearError {Code::not_connected, NOT_CONNECTED});

    // 2.
    auto const id = as_identifier(key).value_or(std::string(pairings::trim_whitespace(key)));

    // 3, 4.
    nlohmann::json variables {{"id", id}};
    auto data = co_await graphql(file->key, FULL, std::move(variables));
    if (!data) {
        if (data.error().code == Code::not_found)
            co_return std::unexpected(not_in_workspace(id));
        co_return std::unexpected(std::move(data).error());
    }

    // 5.
    std::optional<WireIssue> issue;
    if (data->is_object())
        if (auto it = data->find("issue"); it != data->end())
            issue = read_issue(*it);
    if (!issue)
        co_return std::unexpected(not_in_workspace(id));

    // 6.
    co_return detail(std::move(*issue), file->viewer_id);
}

}

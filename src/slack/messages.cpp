// Message links, workspace names, and the messages of conversations.replies pages.
#include "slack/slack.hpp"

#include "slack/text_util.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace slack {

namespace {

// The tests compare plain ASCII ranges, so the locale plays no part and a char with a negative
// value is simply refused.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_of(std::string_view text, bool (*test)(char))
{
    return std::ranges::all_of(text, test);
}

// The search resumes behind the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty: find would match at each position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Walks the query piece by piece at each '&' and takes the value of the first thread_ts key;
// pieces without '=' are passed over. Only the encoded dot is decoded, so 1699999999%2E000200
// gives 1699999999.000200.
std::optional<std::string> thread_ts_of(std::string_view query)
{
    // The bound includes the size itself, because start lands there after a trailing '&'; substr
    // accepts that position and yields an empty piece.
    for (std::size_t start = 0; start <= query.size();) {
        auto const amp = query.find('&', start);
        auto const piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (auto const eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "thread_ts") {
            // Only the first thread_ts counts; a value that is no timestamp leaves the link's own.
            std::string value(piece.substr(eq + 1));
            replace_all(value, "%2E", ".");
            replace_all(value, "%2e", ".");
            // Both sides of the first dot need digits. A second dot lands in the fraction and
            // fails the digit test, so 1.2.3 is refused.
            auto const dot = value.find('.');
            if (dot == std::string::npos || dot == 0 || dot + 1 == value.size())
                return std::nullopt;
            auto const whole = std::string_view(value).substr(0, dot);
            auto const fraction = std::string_view(value).substr(dot + 1);
            if (!all_of(whole, is_digit) || !all_of(fraction, is_digit))
                return std::nullopt;
            return value;
        }
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return std::nullopt;
}

// One leading plus is dropped first because from_chars does not accept it. The digit test then
// refuses signs and blanks, and from_chars reports a value above the 64-bit range as an error, so
// overflow gives nullopt and not a wrapped number.
std::optional<std::uint64_t> read_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !all_of(text, is_digit))
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A member that must be a string when present: missing gives the empty string, anything else fails.
bool read_string(nlohmann::json const& object, char const* key, std::string& out)
{
    auto const found = object.find(key);
    if (found == object.end())
        return true;
    // A null member is found and is no string, so it fails here, whereas read_optional_string
    // treats null as absent.
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

// A member that may be absent or null.
bool read_optional_string(nlohmann::json const& object, char const* key, std::optional<std::string>& out)
{
    auto const found = object.find(key);
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

}

// Peels the link from the outside in: scheme, fragment, query, host, then exactly three path
// segments. Any mismatch gives nullopt, except in thread_ts, which is optional. The scheme test is
// case-sensitive, while the host is lowered and the channel raised, so links that differ only in
// that case yield equal fields.
std::optional<Permalink> parse_permalink(std::string_view text, std::string_view domain)
{
    auto rest = text::trim(text);
    if (!rest.starts_with("https://"))
        return std::nullopt;
    rest.remove_prefix(8);
    // The fragment goes before the query is looked for, so a thread_ts behind '#' is not read.
    // With no '#', find returns npos and substr keeps everything.
    rest = rest.substr(0, rest.find('#'));
    std::string_view query;
    if (auto const q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    Permalink link;
    link.host = text::ascii_lower(rest.substr(0, slash));
    auto path = rest.substr(slash + 1);

    auto const lower_domain = text::ascii_lower(domain);
    std::string const enterprise_suffix = ".enterprise." + lower_domain;
    std::string const suffix = "." + lower_domain;
    // This view points into link.host, which must stay unchanged while the workspace name is cut
    // from it.
    std::string_view host = link.host;
    // The longer suffix has to be tested first, since big.enterprise.slack.com also ends in
    // .slack.com; the other branch would leave big.enterprise, which the dot-free name test below
    // refuses. Both suffixes start with a dot, so acme.notslack.com does not match.
    if (host.ends_with(enterprise_suffix)) {
        link.enterprise = true;
        link.team_domain = host.substr(0, host.size() - enterprise_suffix.size());
    } else if (host.ends_with(suffix)) {
        link.team_domain = host.substr(0, host.size() - suffix.size());
    } else {
        return std::nullopt;
    }
    if (link.team_domain.empty() || !all_of(link.team_domain, [](char c) { return is_alnum(c) || c == '-'; }))
        return std::nullopt;

    while (path.ends_with('/'))
        path.remove_suffix(1);
    std::vector<std::string_view> segments;
    // Splitting stops at the fourth segment, which is enough to know the path has the wrong shape.
    // Empty segments are kept, so archives//p1 has an empty channel and is refused below.
    for (std::size_t start = 0;;) {
        auto const next = path.find('/', start);
        segments.push_back(path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos || segments.size() > 3)
            break;
        start = next + 1;
    }
    if (segments.size() != 3 || segments[0] != "archives")
        return std::nullopt;
    if (segments[1].empty() || !all_of(segments[1], is_alnum))
        return std::nullopt;
    link.channel = text::ascii_upper(segments[1]);
    // The last segment is 'p' and sixteen digits: ten before the dot and six after it. So
    // p1700000000000100 becomes 1700000000.000100.
    auto const id = segments[2];
    if (id.size() != 17 || id[0] != 'p' || !all_of(id.substr(1), is_digit))
        return std::nullopt;
    link.ts = std::string(id.substr(1, 10)) + "." + std::string(id.substr(11));
    link.thread_ts = thread_ts_of(query);
    return link;
}

std::optional<Permalink> parse_permalink(std::string_view text) { return parse_permalink(text, endpoint().domain); }

std::string team_domain_of(std::string_view url, std::string_view domain)
{
    auto rest = text::trim(url);
    while (rest.starts_with("https://"))
        rest.remove_prefix(8);
    while (rest.starts_with("http://"))
        rest.remove_prefix(7);
    auto name = text::ascii_lower(rest.substr(0, rest.find('/')));
    auto const suffix = "." + text::ascii_lower(domain);
    // The bare domain lacks the leading dot of the suffix, so slack.com is returned as it is.
    if (name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
        if (name.ends_with(".enterprise"))
            name.resize(name.size() - std::string_view(".enterprise").size());
    }
    return name;
}

std::string team_domain_of(std::string_view url) { return team_domain_of(url, endpoint().domain); }

// Gives a key that orders timestamps by number, because as text "20.0" would come before "3.0".
// Each half is read alone and counts as 0 when unreadable: "a.1" gives {0, 1}, and
// "1700000000.000100" gives {1700000000, 100}.
std::pair<std::uint64_t, std::uint64_t> ts_key(std::string_view ts)
{
    auto const dot = ts.find('.');
    auto const whole = ts.substr(0, dot);
    auto const fraction = dot == std::string_view::npos ? std::string_view("0") : ts.substr(dot + 1);
    return {read_u64(whole).value_or(0), read_u64(fraction).value_or(0)};
}

// The pointers are tried in order and the first string that is not blank wins; wrong types and
// blanks fall through to the next one.
std::optional<std::string> person_name(nlohmann::json const& user)
{
    static constexpr char const* POINTERS[] = {"/profile/real_name", "/real_name", "/profile/display_name", "/name"};
    for (auto const* pointer : POINTERS) {
        nlohmann::json::json_pointer const where(pointer);
        // at() throws when the path does not resolve, so this test must come first. It also covers
        // a user or profile that is not an object.
        if (!user.contains(where))
            continue;
        auto const& value = user.at(where);
        if (!value.is_string())
            continue;
        auto const name = text::trim(value.get_ref<std::string const&>());
        if (!name.empty())
            return std::string(name);
    }
    return std::nullopt;
}

// Reading is all or nothing: one known member of the wrong type drops the whole message, while
// unknown members are ignored. An empty object is readable and gives an empty ts and text.
std::optional<WireMessage> read_message(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    WireMessage message;
    if (!read_string(value, "ts", message.ts) || !read_string(value, "text", message.text)
        || !read_optional_string(value, "user", message.user) || !read_optional_string(value, "bot_id", message.bot_id)
        || !read_optional_string(value, "username", message.username))
        return std::nullopt;
    if (auto const bot = value.find("bot_profile"); bot != value.end() && !bot->is_null()) {
        if (!bot->is_object())
            return std::nullopt;
        Named named;
        if (!read_string(*bot, "name", named.name))
            return std::nullopt;
        message.bot_profile = std::move(named);
    }
    if (auto const profile = value.find("user_profile"); profile != value.end() && !profile->is_null()) {
        if (!profile->is_object())
            return std::nullopt;
        WireProfile read;
        if (!read_string(*profile, "real_name", read.real_name)
            || !read_string(*profile, "display_name", read.display_name))
            return std::nullopt;
        message.user_profile = std::move(read);
    }
    // Only a missing list is accepted here; null is no array and fails, unlike the two profiles
    // above. One bad entry refuses the message.
    if (auto const files = value.find("files"); files != value.end()) {
        if (!files->is_array())
            return std::nullopt;
        for (auto const& entry : *files) {
            if (!entry.is_object())
                return std::nullopt;
            WireFile file;
            if (!read_optional_string(entry, "name", file.name) || !read_optional_string(entry, "title", file.title))
                return std::nullopt;
            message.files.push_back(std::move(file));
        }
    }
    return message;
}

// Merges pages in the given order and keeps the first message for each ts. Duplicates are matched
// on the ts text and not on ts_key, so "3.0" and "+3" both stay. Messages without a ts share the
// empty string, so one of them remains.
std::vector<WireMessage> thread_messages(std::vector<nlohmann::json> const& pages)
{
    std::vector<WireMessage> messages;
    std::unordered_set<std::string> seen;
    for (auto const& page : pages) {
        if (!page.is_object())
            continue;
        auto const list = page.find("messages");
        if (list == page.end() || !list->is_array())
            continue;
        for (auto const& element : *list) {
            auto message = read_message(element);
            // The readability test runs first, so a refused message does not claim its ts and a
            // later readable copy can still get in.
            if (!message || !seen.insert(message->ts).second)
                continue;
            messages.push_back(std::move(*message));
        }
    }
    // A stable sort keeps page order among messages whose keys are equal.
    std::ranges::stable_sort(messages, {}, [](WireMessage const& m) { return ts_key(m.ts); });
    return messages;
}

}

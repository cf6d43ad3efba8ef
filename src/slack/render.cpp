// A thread's messages as plain text for an agent: Slack's markup decoded, authors named, dated
// blocks under a header, bounded in bytes, and a one-line title.
#include "slack/slack.hpp"

#include "slack/text_util.hpp"

#include <fmt/format.h>

namespace slack {

namespace {

// Sizes in this code count bytes, and this one character takes three of them in UTF-8.
constexpr std::string_view ELLIPSIS = "\u2026";

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// An id without an entry is shown as it is, so a missing name still leaves a usable mark.
std::string name_of(Names const& names, std::string const& user_id)
{
    auto const found = names.find(user_id);
    return found != names.end() ? found->second : user_id;
}

// One <...> entity of a message's text.
std::string entity_text(std::string_view entity, Names const& names)
{
    // The part before the first '|' is the target and the rest the label; an empty label counts as
    // none. The target's first character picks the form, and anything without a known mark is
    // taken as an address: "a|b" becomes "b (a)".
    auto const bar = entity.find('|');
    auto const target = entity.substr(0, bar);
    std::optional<std::string> label;
    if (bar != std::string_view::npos) {
        auto decoded = unescape(entity.substr(bar + 1));
        if (!decoded.empty())
            label = std::move(decoded);
    }
    if (!target.empty()) {
        auto const id = target.substr(1);
        switch (target.front()) {
        case '!':
            // A label is used alone, without an added '@'. Otherwise the name ends at '^', so
            // "!here" gives "@here" and "!x^1" gives "@x".
            return label ? *label : "@" + std::string(id.substr(0, id.find('^')));
        case '#':
            return "#" + (label ? *label : std::string(id));
        case '@': {
            if (!label)
                return "@" + name_of(names, std::string(id));
            std::string_view shown = *label;
            // Labels may bring their own '@'; dropping it first keeps "@U1|@ada" from becoming
            // "@@ada".
            while (shown.starts_with('@'))
                shown.remove_prefix(1);
            return "@" + std::string(shown);
        }
        default:
            break;
        }
    }
    auto const address = unescape(target);
    // A label that only repeats the address, with or without its mailto: prefix, would add
    // nothing, so the address stands alone.
    if (!label || *label == address || "mailto:" + *label == address)
        return address;
    return *label + " (" + address + ")";
}

std::string omission_note(std::size_t count)
{
    return fmt::format("\n{} {} {} not included.\n", ELLIPSIS, count, count == 1 ? "more message" : "more messages");
}

// Days since 1970-01-01 as a proleptic Gregorian date.
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Counts in years that begin on 1 March, which puts the leap day last, and in eras of 400 years or
// 146097 days. For day 0 the shifted count is 719468: era 4, year 369 of the era, day 306 of that
// year, which is 1 January; the increment for January and February then turns 1969 into 1970.
Civil civil_from_days(std::int64_t days)
{
    days += 719468;
    // Division truncates toward zero, so negative counts are lowered first to round down to the
    // earlier era.
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const doe = static_cast<std::uint64_t>(days - era * 146097);
    std::uint64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    std::uint64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t const mp = (5 * doy + 2) / 153;
    auto const day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto const month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    if (month <= 2)
        ++year;
    return {year, month, day};
}

}

// The ampersand must come last: "&amp;lt;" then ends as the literal "&lt;", where an earlier pass
// would have made it "<".
std::string unescape(std::string_view text)
{
    std::string out(text);
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&amp;", "&");
    return out;
}

// Copies plain text and decoded entities in turn, then adds a line for each file that has a title
// or name. Unescaping happens after the split at '<' and '>', so an escaped bracket cannot open an
// entity. With U1 known as Ada, "hi <@U1>" gives "hi @Ada".
std::string WireMessage::body(Names const& names) const
{
    std::string out;
    std::string_view const source = text;
    std::size_t at = 0;
    while (at <= source.size()) {
        auto const open = source.find('<', at);
        if (open == std::string_view::npos) {
            out += unescape(source.substr(at));
            break;
        }
        out += unescape(source.substr(at, open - at));
        auto const close = source.find('>', open + 1);
        // Without a closing bracket the rest is ordinary text, and the '<' is kept.
        if (close == std::string_view::npos) {
            out += unescape(source.substr(open));
            break;
        }
        out += entity_text(source.substr(open + 1, close - open - 1), names);
        at = close + 1;
    }
    for (auto const& file : files) {
        std::string_view shown;
        if (file.title)
            shown = text::trim(*file.title);
        if (shown.empty() && file.name)
            shown = text::trim(*file.name);
        if (shown.empty())
            continue;
        if (!out.empty())
            out += '\n';
        out += "[file: ";
        out += shown;
        out += ']';
    }
    return out;
}

// With a bot_id, the bot's profile name and then username come before the user. Without one, user
// comes first and username is the fallback. Blank bot names and usernames are skipped.
std::string WireMessage::author(Names const& names) const
{
    if (bot_id) {
        if (bot_profile)
            if (auto const name = text::trim(bot_profile->name); !name.empty())
                return std::string(name);
        if (username)
            if (auto const name = text::trim(*username); !name.empty())
                return std::string(name);
    }
    if (user)
        return name_of(names, *user);
    if (username)
        if (auto const name = text::trim(*username); !name.empty())
            return std::string(name);
    return "Slack";
}

// An unreadable ts has the key 0 and shows as 1970-01-01 00:00 UTC. For 1700000000 the split is
// 19675 days and 80000 seconds, giving 2023-11-14 22:13 UTC.
std::string message_date(std::string_view ts)
{
    auto const seconds = ts_key(ts).first;
    auto const days = static_cast<std::int64_t>(seconds / 86400);
    auto const rest = seconds % 86400;
    auto const date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", date.year, date.month, date.day, rest / 3600,
        rest % 3600 / 60);
}

std::string thread_text(std::string_view link, std::string_view host, std::string_view channel,
    std::vector<WireMessage> const& messages, Names const& names)
{
    auto const count = messages.size();
    std::string out = fmt::format("Slack thread in {} ({}), {} {}\n{}\n", channel, host, count,
        count == 1 ? "message" : "messages", link);
    for (std::size_t i = 0; i < count; ++i) {
        auto const& message = messages[i];
        std::string const block
            = fmt::format("\n{}, {}:\n{}\n", message.author(names), message_date(message.ts), message.body(names));
        auto const after = count - i - 1;
        auto const note_length = after != 0 ? omission_note(after).size() : 0;
        // A block goes in only if the note for all messages after it would still fit. The note
        // written when the next block fails therefore has its room already: its count - i equals
        // after from the previous round.
        if (out.size() + block.size() + note_length <= THREAD_TEXT_LIMIT) {
            out += block;
            continue;
        }
        if (i != 0) {
            out += omission_note(count - i);
            break;
        }
        // Not even the first message fits: as much of it as leaves room for the note.
        auto const reserve = omission_note(after != 0 ? after : 1).size() + 4;
        std::size_t cut = 0;
        // The sizes are unsigned, so this test must precede the subtraction, which would otherwise
        // wrap. The 4 in reserve pays for the ellipsis and its newline. The resulting cut is
        // shorter than the block, because the block has just failed to fit.
        if (out.size() + reserve <= THREAD_TEXT_LIMIT - 1) {
            cut = THREAD_TEXT_LIMIT - out.size() - reserve;
            // Steps back to a character boundary so that the cut does not split a multi-byte
            // character.
            while (cut > 0 && !text::is_boundary(block, cut))
                --cut;
        }
        out += text::trim_end(std::string_view(block).substr(0, cut));
        out += ELLIPSIS;
        out += '\n';
        if (after != 0)
            out += omission_note(after);
        break;
    }
    return std::string(text::trim_end(out));
}

// Takes the first line of the first message that is not blank and joins its words with single
// spaces. A body without such a line falls back to the author's name.
std::string thread_title(std::vector<WireMessage> const& messages, Names const& names)
{
    if (messages.empty())
        return "Slack thread";
    auto const body = messages.front().body(names);
    std::string title;
    std::string_view rest = body;
    while (true) {
        auto const newline = rest.find('\n');
        auto line = rest.substr(0, newline);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!text::trim(line).empty()) {
            for (auto const word : text::words(line)) {
                if (!title.empty())
                    title += ' ';
                title += word;
            }
            break;
        }
        if (newline == std::string_view::npos)
            break;
        rest.remove_prefix(newline + 1);
    }
    if (title.empty())
        title = "Message from " + messages.front().author(names);

    // The limit counts decoded characters, while cut is a byte offset, taken one character short
    // of the limit to leave room for the ellipsis. With a limit of 5, "abcde" stays whole and
    // "abcdef" becomes "abcd" plus the ellipsis.
    std::size_t characters = 0;
    std::size_t cut = 0;
    for (std::size_t at = 0; at < title.size();) {
        if (characters == TITLE_LIMIT - 1)
            cut = at;
        at += text::decode(title, at).length;
        ++characters;
    }
    if (characters <= TITLE_LIMIT)
        return title;
    std::string shortened(text::trim_end(std::string_view(title).substr(0, cut)));
    shortened += ELLIPSIS;
    return shortened;
}

}

// The Slack message-link reader over any pasted text: a link it accepts names a workspace under
// the given domain, a channel and a message time in their plain forms, every part comes from the
// text, and the link written back in its plain form reads as the same link.
#include "fuzz_support.hpp"

#include "slack/slack.hpp"

#include <algorithm>
#include <string>

namespace {

constexpr std::string_view DOMAIN = "slack.com";

bool digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A timestamp: digits, one dot, digits.
bool timestamp(std::string_view text)
{
    auto const dot = text.find('.');
    return dot != std::string_view::npos && digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `part` occurs in `text` with ASCII letters compared without case.
bool occurs_ignoring_case(std::string_view text, std::string_view part)
{
    auto const found = std::ranges::search(text, part, [](char a, char b) { return lower(a) == lower(b); });
    return !found.empty() || part.empty();
}

}

// The reader shares its file with the forms that take the domain from the endpoint in force, which
// lives with the token store. The run always names its domain, so this stops it if it ever does not.
slack::Endpoint slack::endpoint()
{
    fuzz::broken("the endpoint was asked for although the domain is given");
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz::text_of(data, size);
    auto const link = slack::parse_permalink(text, DOMAIN);
    if (!link)
        return 0;

    FUZZ_CHECK(text.find("https://") != std::string_view::npos, text);
    FUZZ_CHECK(link->host.size() < text.size() && occurs_ignoring_case(text, link->host), link->host);
    FUZZ_CHECK(std::ranges::none_of(link->host, [](char c) { return c >= 'A' && c <= 'Z'; }), link->host);
    FUZZ_CHECK(!link->team_domain.empty(), text);
    FUZZ_CHECK(std::ranges::all_of(link->team_domain,
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }),
        link->team_domain);
    auto const expected_host
        = link->team_domain + (link->enterprise ? ".enterprise." : ".") + std::string(DOMAIN);
    FUZZ_CHECK(link->host == expected_host, link->host);

    FUZZ_CHECK(!link->channel.empty() && occurs_ignoring_case(text, link->channel), link->channel);
    FUZZ_CHECK(std::ranges::all_of(link->channel, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }),
        link->channel);

    FUZZ_CHECK(link->ts.size() == 17 && link->ts[10] == '.' && timestamp(link->ts), link->ts);
    auto const message_id = "p" + link->ts.substr(0, 10) + link->ts.substr(11);
    FUZZ_CHECK(occurs_ignoring_case(text, message_id), link->ts);
    if (link->thread_ts) {
        FUZZ_CHECK(timestamp(*link->thread_ts), *link->thread_ts);
        FUZZ_CHECK(link->thread_ts->size() < text.size(), *link->thread_ts);
    }

    auto plain = "https://" + link->host + "/archives/" + link->channel + "/" + message_id;
    if (link->thread_ts)
        plain += "?thread_ts=" + *link->thread_ts;
    auto const again = slack::parse_permalink(plain, DOMAIN);
    FUZZ_CHECK(again == link, plain);
    return 0;
}

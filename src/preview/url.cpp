// Addresses read the way browsers read them (the WHATWG URL parser), so that the rules below see
// the same host the preview's web view will connect to: "http://LOCALHOST", "http://127.1" and
// "http://0x7f.0.0.1" are all this computer, and "localhost:5173" is an address whose scheme is
// "localhost".

#include "preview/preview.hpp"

#include "shell/child_view.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace preview {

namespace {

// Parses address text into a Url, writes it back, and decides from the result where the preview
// may go. parse_url takes the scheme off the front, then fragment and query off the end, then
// reads authority and path; for special schemes parse_host also reduces IPv4 spellings to dotted
// decimal. The rules further down compare strings exactly, so they depend on that normalising and
// need addresses that came from the parser. A failure while parsing comes back as an empty
// optional. Nothing here keeps state between calls.
struct Special {
    std::string_view scheme;
    // Empty for file, which has no default port. parse_url drops a port equal to this one, and
    // origin_of fills it in again for comparing.
    std::optional<uint16_t> port;
};

constexpr std::array<Special, 6> SPECIAL {{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", std::nullopt},
}};

// Compares exactly, so the scheme must already be lower-case. The pointer leads into the constant
// table and stays valid; null means the scheme isn't special.
Special const* special(std::string_view scheme)
{
    for (auto const& s : SPECIAL)
        if (s.scheme == scheme)
            return &s;
    return nullptr;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// What gets percent-encoded depends on the part of the address: "?" is encoded in a path, where it
// would start a query, but left alone inside a query.
enum class Set {
    c0,
    fragment,
    query,
    special_query,
    path,
    userinfo,
};

bool in_set(unsigned char c, Set set)
{
    if (c < 0x20 || c > 0x7E)
        return true;
    auto any = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
    switch (set) {
    case Set::c0:
        return false;
    case Set::fragment:
        return any(" \"<>`");
    case Set::query:
        return any(" \"#<>");
    case Set::special_query:
        return any(" \"#<>'");
    case Set::path:
        return any(" \"#<>?^`{}");
    case Set::userinfo:
        return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". No set contains "%", so escapes already in
// the text stay as they are: "%20" does not turn into "%2520".
std::string encode(std::string_view text, Set set)
{
    static constexpr char const HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index in front of
    // HEX.
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied unchanged; parse_host refuses a host
        // that still contains one.
        if (text[i] == '%' && i + 2 < text.size() && ascii_hex(text[i + 1]) && ascii_hex(text[i + 2])) {
            int value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            out += char(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<uint64_t> ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    // "0x" with nothing after it counts as zero. A lone "0" doesn't come here empty, because the
    // octal branch asks for two characters.
    if (part.empty())
        return 0;
    uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (ascii_digit(c))
            digit = c - '0';
        else if (base == 16 && ascii_hex(c))
            digit = lower(c) - 'a' + 10;
        else
            return std::nullopt;
        // Catches 8 and 9 in an octal part: "08" is no number, and ipv4 then refuses the whole
        // host.
        if (digit >= base)
            return std::nullopt;
        value = value * uint64_t(base) + uint64_t(digit);
        if (value > 0xFFFFFFFFull * 256)
            return std::nullopt; // far past any address; stops an overflow
    }
    return value;
}

// Returns at least one part, which lets the callers use back() without a check: "" gives one empty
// part, "1.2." gives "1", "2" and "". The parts are views into the host, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view host)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether parse_host has to read the host as IPv4. The last part alone counts, after one
// trailing dot is ignored: "a.1" says yes and then fails in ipv4, while "1.a" stays a name.
bool ends_in_number(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, ascii_digit))
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')
        && std::ranges::all_of(last.substr(2), ascii_hex))
        return true;
    return false;
}

std::optional<std::string> ipv4(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last number fills all the bytes the earlier ones leave: with four parts it must be below
    // 256, with two parts below 2^24, and a single part may use all 32 bits.
    uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "."
        + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> ipv6(std::string_view inner)
{
    // The character test also keeps out a zone suffix, as in "fe80::1%eth0".
    if (inner.empty() || !std::ranges::all_of(inner, [](char c) { return ascii_hex(c) || c == ':' || c == '.'; }))
        return std::nullopt;
    // The text goes through GLib's address type and back so that different spellings end up the
    // same: "0:0:0:0:0:0:0:1" becomes "::1".
    g_autoptr(GInetAddress) address = g_inet_address_new_from_string(std::string(inner).c_str());
    if (!address || g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV6)
        return std::nullopt;
    g_autofree char* text = g_inet_address_to_string(address);
    return "[" + std::string(text) + "]";
}

// The length is given because the list starts with a NUL, at which a plain C string would end.
constexpr std::string_view FORBIDDEN_HOST = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

std::optional<std::string> parse_host(std::string_view input, bool is_special)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']'))
            return std::nullopt;
        return ipv6(input.substr(1, input.size() - 2));
    }
    if (!is_special) {
        for (char c : input)
            if (FORBIDDEN_HOST.find(c) != std::string_view::npos)
                return std::nullopt;
        return encode(input, Set::c0);
    }
    // Decoding comes before the checks below, so that an escaped character is judged as itself:
    // "%6Cocalhost" is "localhost", and "%2F" is refused as a slash.
    auto decoded = percent_decode(input);
    std::string ascii;
    if (std::ranges::all_of(decoded, [](char c) { return (unsigned char)c < 0x80; })) {
        ascii = decoded;
        std::ranges::transform(ascii, ascii.begin(), lower);
    } else {
        // Given a length, g_utf8_validate also refuses NUL bytes, so c_str() below hands over the
        // whole name.
        if (!g_utf8_validate(decoded.data(), gssize(decoded.size()), nullptr))
            return std::nullopt;
        g_autofree char* converted = g_hostname_to_ascii(decoded.c_str());
        if (!converted)
            return std::nullopt;
        ascii = converted;
        std::ranges::transform(ascii, ascii.begin(), lower);
    }
    if (ascii.empty())
        return std::nullopt;
    for (unsigned char c : ascii)
        if (c < 0x20 || c == 0x7F || c == '%' || FORBIDDEN_HOST.find(char(c)) != std::string_view::npos)
            return std::nullopt;
    if (ends_in_number(ascii))
        return ipv4(ascii);
    return ascii;
}

bool single_dot(std::string_view s)
{
    return s == "." || s == "%2e" || s == "%2E";
}

// The escaped spellings have to be recognised here, since encode would leave "%2e%2e" in the path
// untouched.
bool double_dot(std::string_view s)
{
    std::string l(s);
    std::ranges::transform(l, l.begin(), lower);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path of segments with dot segments resolved: "/a/./b/../c" is "/a/c".
std::string parse_path(std::string_view input, bool is_special)
{
    std::vector<std::string> segments;
    auto is_separator = [is_special](char c) { return c == '/' || (is_special && c == '\\'); };
    // The leading separator starts the path; it is not a segment of its own.
    if (!input.empty() && is_separator(input[0]))
        input.remove_prefix(1);
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < input.size() && !is_separator(input[end]))
            ++end;
        auto segment = input.substr(start, end - start);
        bool const last = end >= input.size();
        if (double_dot(segment)) {
            // A ".." at the root has nothing to remove and is dropped: "/../a" is "/a".
            if (!segments.empty())
                segments.pop_back();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." removes b and adds an
            // empty segment, giving "/a/".
            if (last)
                segments.emplace_back();
        } else if (single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            // Empty segments are kept, so "/a//b" stays as it is and an empty input gives "/".
            segments.push_back(encode(segment, Set::path));
        }
        if (last)
            break;
        start = end + 1;
    }
    std::string out;
    for (auto const& s : segments)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

}

std::optional<Url> parse_url(std::string_view text)
{
    // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
    while (!text.empty() && (unsigned char)text.front() <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && (unsigned char)text.back() <= 0x20)
        text.remove_suffix(1);
    // The views cut below point into this string, so it has to live until the function returns;
    // the Url gets copies.
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    Url url;
    if (input.empty() || !ascii_alpha(input[0]))
        return std::nullopt;
    size_t colon = 0;
    while (colon < input.size() && (ascii_alpha(input[colon]) || ascii_digit(input[colon]) || input[colon] == '+'
               || input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':')
        return std::nullopt;
    url.scheme = input.substr(0, colon);
    std::ranges::transform(url.scheme, url.scheme.begin(), lower);
    auto const* kind = special(url.scheme);
    bool const is_special = kind != nullptr;
    std::string_view rest = std::string_view(input).substr(colon + 1);

    // The fragment and the query come off the end first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Cut before the query, because a "?" after the "#" belongs to the fragment: "/a#b?c" has
        // no query.
        url.fragment = encode(rest.substr(hash + 1), Set::fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), is_special ? Set::special_query : Set::query);
        rest = rest.substr(0, question);
    }

    auto is_separator = [is_special](char c) { return c == '/' || (is_special && c == '\\'); };
    bool has_authority = false;
    if (is_special && url.scheme != "file") {
        // Special addresses always have an authority, however many slashes lead to it.
        while (!rest.empty() && is_separator(rest.front()))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        auto authority = rest.substr(0, end);
        rest = rest.substr(end);
        // The last "@" divides the user from the host; earlier ones belong to the user part and
        // are encoded as "%40".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto split = userinfo.find(':');
            url.username = encode(userinfo.substr(0, split), Set::userinfo);
            if (split != std::string_view::npos) {
                auto password = encode(userinfo.substr(split + 1), Set::userinfo);
                // An empty password counts as none, so "user:@host" is written back as
                // "user@host".
                if (!password.empty())
                    url.password = std::move(password);
            }
        }
        // The port follows the first colon outside brackets.
        bool inside = false;
        // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the one found is at
        // index 5.
        size_t port_colon = std::string_view::npos;
        for (size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[')
                inside = true;
            else if (authority[i] == ']')
                inside = false;
            else if (authority[i] == ':' && !inside) {
                port_colon = i;
                break;
            }
        }
        auto host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            auto digits = authority.substr(port_colon + 1);
            if (!std::ranges::all_of(digits, ascii_digit))
                return std::nullopt;
            if (!digits.empty()) {
                uint64_t port = 0;
                for (char c : digits) {
                    port = port * 10 + uint64_t(c - '0');
                    // Checked after each digit, so a long run of digits cannot overflow the
                    // number.
                    if (port > 65535)
                        return std::nullopt;
                }
                if (!kind || kind->port != uint16_t(port))
                    url.port = uint16_t(port);
            }
        }
        if (host_text.empty()) {
            // Only file addresses and non-special ones may have an empty host, and neither a port
            // nor a user then.
            if ((is_special && url.scheme != "file") || url.port || !url.username.empty() || url.password)
                return std::nullopt;
            url.host = "";
        } else {
            auto host = parse_host(host_text, is_special);
            if (!host)
                return std::nullopt;
            if (url.scheme == "file" && *host == "localhost")
                host = "";
            url.host = std::move(*host);
        }
    } else if (url.scheme == "file") {
        url.host = "";
    }

    if (is_special)
        url.path = parse_path(rest, true);
    else if (!rest.empty() && rest.front() == '/')
        url.path = parse_path(rest, false);
    else if (has_authority)
        url.path = "";
    else
        url.path = encode(rest, Set::c0); // an opaque path: "mailto:a@b", "localhost:5173"
    return url;
}

// Joins the stored parts without encoding them again, so they must already be in the form
// parse_url leaves.
std::string Url::serialise() const
{
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || password) {
            out += username;
            if (password)
                out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // Without "/." a path such as "//b" would be read back as the host b. With it the path
        // survives, as parse_path drops the dot segment again.
        out += "/.";
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

namespace {

// The tuple origin of an address (scheme, host, port with the default filled in); none for an
// opaque origin, which equals nothing.
struct Origin {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    friend bool operator==(Origin const&, Origin const&) = default;
};

std::optional<Origin> origin_of(Url const& url)
{
    auto const* kind = special(url.scheme);
    if (!kind || url.scheme == "file" || !url.host)
        return std::nullopt;
    return Origin {url.scheme, *url.host, url.port.value_or(kind->port.value_or(0))};
}

}

// Gives one entry or none. With an empty list app_origin goes by scheme and host name alone.
std::vector<Url> own_origins_from(std::string_view dev_url)
{
    std::vector<Url> out;
    if (auto url = parse_url(dev_url); url && !dev_url.empty())
        out.push_back(std::move(*url));
    return out;
}

bool allowed(Url const& url)
{
    return url.username.empty() && !url.password && url.host && url.scheme == "http"
        && (*url.host == "localhost" || *url.host == "127.0.0.1");
}

bool app_origin(Url const& url, std::vector<Url> const& own)
{
    if (url.scheme == std::string_view(shell::app_scheme()))
        return true;
    // Names below localhost count as the app's own whatever their scheme and port, "app.localhost"
    // for one. Plain "localhost" lacks the leading dot and goes on to the origin comparison.
    if (url.host && url.host->size() >= 10 && url.host->ends_with(".localhost"))
        return true;
    auto origin = origin_of(url);
    // Has to return before the comparison: two empty optionals are equal, so an own address
    // without an origin would match any other address without one.
    if (!origin)
        return false;
    return std::ranges::any_of(own, [&](Url const& o) { return origin_of(o) == origin; });
}

std::expected<Url, std::string> checked(std::string_view text, std::vector<Url> const& own)
{
    std::string_view trimmed = text;
    while (!trimmed.empty() && g_ascii_isspace(trimmed.front()))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && g_ascii_isspace(trimmed.back()))
        trimmed.remove_suffix(1);
    auto url = parse_url(trimmed);
    if (!url)
        return std::unexpected("Not a URL: " + std::string(text));
    if (!allowed(*url))
        return std::unexpected("Preview opens localhost addresses only");
    if (app_origin(*url, own))
        return std::unexpected("That address is this app's own dev server");
    return std::move(*url);
}

// Looser than checked: other http and https hosts pass too, provided the address isn't the app's
// own.
bool may_navigate(Url const& url, std::vector<Url> const& own)
{
    return (url.scheme == "http" || url.scheme == "https") && !app_origin(url, own);
}

NewWindow new_window(Url const& url, std::vector<Url> const& own)
{
    // Comes first because a dev server on localhost would also satisfy allowed and be loaded into
    // the preview.
    if (app_origin(url, own))
        return NewWindow::ignore;
    if (allowed(url))
        return NewWindow::load_in_preview;
    // Web addresses outside this computer go to the browser; other schemes, such as mailto, fall
    // through and are ignored.
    if (url.scheme == "http" || url.scheme == "https")
        return NewWindow::open_in_browser;
    return NewWindow::ignore;
}

}

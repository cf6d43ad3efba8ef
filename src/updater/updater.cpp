/*
 * Finds, fetches and verifies a newer build of the program. `settings_from` gathers the addresses,
 * key, version and platform; `check` goes through the endpoints and hands the first manifest it
 * gets to `read_manifest`, which compares versions and yields an offer or nothing. `download`
 * takes that offer, fetches the archive, has its signature verified and only then unpacks it.
 * Apart from the logger the functions share no state: settings and offer are passed in, and
 * failures come back as text. Manifest and build addresses alike go through `check_url` before
 * they are requested.
 */
#include "updater/updater.hpp"

#include "bundled_gw/bundled_gw.hpp"
#include "json/strict.hpp"
#include "logging/log.hpp"
#include "rt/try.hpp"

#include <http/http.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <tuple>

namespace updater {

namespace {

spdlog::logger& log()
{
    static auto const logger = logging::target("updater");
    return *logger;
}

constexpr std::size_t MAX_MANIFEST_DEPTH = 16;
constexpr std::size_t MAX_TEXT = 64 * 1024;

// The result is a view into the caller's text and lasts only as long as that text. Text made of
// blanks alone comes back empty.
std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> base64_text(std::string_view text)
{
    // Four characters give at most three bytes, and the extra 3 leave room for an incomplete last
    // group: 56 characters get 45 bytes of space for 42 decoded ones. The string is cut to the
    // true length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success. The end is therefore compared with the end of the text, or trailing rubbish would
    // pass.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
            &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// With neither sign in the address, the search gives npos and `substr` keeps all of it.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// Plain ASCII digits, whatever the locale; empty text is no number.
bool is_number(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long> number(std::string_view text)
{
    // Leading zeros are not a version number's.
    if (!is_number(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned long n = 0;
    // A value too large for unsigned long comes back as an error here, so an oversized version
    // part is refused instead of wrapping round.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

// A missing key and a value of another type, null included, both come back as nothing; the caller
// decides whether that is an error.
std::optional<std::string> optional_text(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    auto text = it->get<std::string>();
    if (text.size() > MAX_TEXT)
        text.resize(MAX_TEXT);
    return text;
}

http::Client client(Settings const& settings)
{
    return http::Client({.user_agent = fmt::format("Kestrane/{} (linux)", settings.current_version), .ca_file = settings.ca_file});
}

// `check` and `download` return this text as their own error, so the address appears in it without
// its query.
std::string transport_sentence(std::string_view what, std::string_view url, http::Error const& error)
{
    if (error.kind == http::ErrorKind::too_large)
        return fmt::format("The {} at {} is larger than this app accepts.", what, without_query(url));
    if (error.kind == http::ErrorKind::tls)
        return fmt::format("The {} could not be fetched from {}: the server's certificate is not trusted ({}).", what,
            without_query(url), error.message);
    return fmt::format("The {} could not be fetched from {}: {}.", what, without_query(url), error.message);
}

}

// A failed `uname` still gives a word, so a newer version then ends in "not for this computer"
// unless the manifest lists `linux-unknown`.
std::string this_platform()
{
    utsname name {};
    if (uname(&name) != 0)
        return "linux-unknown";
    return fmt::format("linux-{}", name.machine);
}

std::optional<std::filesystem::path> running_program()
{
    std::error_code error;
    // The link names the file this process runs from, whatever the working directory or the name
    // it was started by.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || program.empty())
        return std::nullopt;
    // Linux adds this mark once the running file has been unlinked or replaced, as after an
    // install: `/opt/x/app (deleted)` becomes `/opt/x/app`, where the new file lies.
    constexpr std::string_view replaced = " (deleted)";
    if (program.ends_with(replaced))
        program.resize(program.size() - replaced.size());
    return std::filesystem::path(program);
}

Settings settings_from(shell::Context const& context)
{
    Settings settings {
        .endpoints = context.updater_endpoints,
        .pubkey = context.updater_pubkey,
        .current_version = context.version,
        .platform = this_platform(),
    };
    // If the file is unknown the path stays empty, which the plugin takes as updates being off.
    if (auto program = running_program())
        settings.program = *program;
    // A variable that is set but empty counts as unset.
    if (char const* file = std::getenv(CA_FILE_VARIABLE); file && *file)
        settings.ca_file = file;
    return settings;
}

std::expected<std::string, std::string> public_key_line(std::string_view pubkey)
{
    pubkey = trim(pubkey);
    if (pubkey.empty())
        return std::unexpected(std::string("no update key is built in"));
    // The key line alone (56 characters, beginning with "RW", the base64 of "Ed").
    std::string file;
    // The bare line has to be spotted before any decoding, because it is valid base64 itself:
    // decoded, it would give 42 raw bytes instead of the text of a key file.
    if (pubkey.size() == 56 && pubkey.starts_with("RW")) {
        file = std::string(pubkey);
    } else {
        auto decoded = base64_text(pubkey);
        if (!decoded)
            return std::unexpected(std::string("the update key is not base64"));
        file = std::move(*decoded);
    }
    // A key file: an untrusted comment, then the key line.
    std::string_view rest = file;
    // The first line that is neither blank nor a comment decides: it is the key or the whole text
    // is refused, and later lines are not read. Trimming also takes off the carriage return of
    // Windows line ends.
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = trim(rest.substr(0, end));
        // Without a newline the rest must become empty: npos + 1 wraps to 0, and the same line
        // would be read again and again.
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.empty() || line.starts_with("untrusted comment:"))
            continue;
        // 42 bytes in base64, beginning with the algorithm's "Ed".
        if (line.size() != 56 || !base64_text(line) || !line.starts_with("RW"))
            return std::unexpected(std::string("the update key is not a minisign public key"));
        return std::string(line);
    }
    return std::unexpected(std::string("the update key is not a minisign public key"));
}

std::expected<Version, std::string> parse_version(std::string_view text)
{
    // The text can come from a manifest, so at most 64 characters of it are quoted.
    auto bad = [&] { return std::unexpected(fmt::format("\"{}\" is not a version", text.substr(0, 64))); };
    auto rest = text;
    if (rest.starts_with('v'))
        rest.remove_prefix(1);
    // The build part is cut off first because it may hold a dash itself: in `1.2.3+a-b` no
    // pre-release begins. It must not be empty, but is otherwise neither tested nor kept.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = rest.substr(plus + 1);
        if (build.empty())
            return bad();
        rest = rest.substr(0, plus);
    }
    std::string_view pre;
    // Only the first dash separates: `1.0.0-rc-1.2` has the identifiers `rc-1` and `2`.
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        if (pre.empty())
            return bad();
        rest = rest.substr(0, dash);
    }
    Version version;
    unsigned long* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return bad();
        auto n = number(rest.substr(0, dot));
        if (!n)
            return bad();
        *parts[i] = *n;
        rest = dot == std::string_view::npos ? std::string_view {} : rest.substr(dot + 1);
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        auto identifier = pre.substr(0, dot);
        // Letters, digits and dashes only. A number with a leading zero such as `01` is refused
        // below, while `0a` is allowed because it is not a number.
        bool allowed = !identifier.empty() && std::ranges::all_of(identifier, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!allowed || (is_number(identifier) && identifier.size() > 1 && identifier.front() == '0'))
            return bad();
        version.pre.emplace_back(identifier);
        if (dot == std::string_view::npos)
            break;
        // A trailing dot, as in `rc.`, leaves nothing here. Without the test that follows, the
        // loop would simply end and accept it.
        pre = pre.substr(dot + 1);
        if (pre.empty())
            return bad();
    }
    return version;
}

int compare(Version const& a, Version const& b)
{
    // Tuples compare from the left and by number, so 1.10.0 is newer than 1.9.9.
    auto three = [](Version const& v) { return std::tuple(v.major, v.minor, v.patch); };
    if (three(a) != three(b))
        return three(a) < three(b) ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    // The first identifier that differs decides. If all shared ones are equal, the longer list is
    // the later version, so `rc` comes before `rc.1`.
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        auto const &x = a.pre[i], &y = b.pre[i];
        if (x == y)
            continue;
        bool nx = is_number(x), ny = is_number(y);
        if (nx && ny) {
            // Numbers are compared as text, so their length has no limit: fewer digits means
            // smaller, which puts `9` before `10`, and equal lengths compare digit by digit. This
            // relies on `parse_version` refusing leading zeros.
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // Numeric identifiers come before alphanumeric ones.
        if (nx != ny)
            return nx ? -1 : 1;
        return x < y ? -1 : 1;
    }
    if (a.pre.size() == b.pre.size())
        return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::expected<void, std::string> check_url(std::string_view url)
{
    auto shown = without_query(url).substr(0, 200);
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::unexpected(fmt::format("The update address {} is not a web address.", shown));
    auto scheme = url.substr(0, scheme_end);
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Without this, `localhost:x@elsewhere` would pass as local below: cutting at the colon leaves
    // `localhost`, though the host is the part after the sign.
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(fmt::format("The update address {} carries a user name, which it may not.", shown));
    // The scheme is compared as written, so `HTTPS` in capitals is refused.
    if (scheme == "https" && !authority.empty())
        return {};
    if (scheme == "http") {
        std::string_view host = authority;
        // The colons of an IPv6 address must not be taken for the one before the port:
        // `[::1]:8080` gives `[::1]`, and `localhost:8080` gives `localhost`. If the closing
        // bracket is missing, npos + 1 wraps to 0, the host is empty and the address is refused.
        if (host.starts_with('[')) {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        // The whole host has to match; a longer name that merely begins with `localhost` does not.
        if (host == "127.0.0.1" || host == "[::1]" || host == "localhost")
            return {};
    }
    return std::unexpected(fmt::format(
        "The update address {} is neither https nor on this computer; updates are only fetched over https.", shown));
}

std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, std::string_view platform,
    std::string_view current_version)
{
    auto unreadable = [](std::string_view why) { return std::unexpected(fmt::format("The update manifest is unreadable: {}.", why)); };
    auto manifest = json::parse_strict(text, MAX_MANIFEST_DEPTH);
    if (!manifest)
        return unreadable(manifest.error());
    if (!manifest->is_object())
        return unreadable("it is not a JSON object");
    auto version_text = optional_text(*manifest, "version");
    if (!version_text)
        return unreadable("it names no version");
    auto version = parse_version(*version_text);
    if (!version)
        return unreadable(version.error());
    auto current = parse_version(current_version);
    if (!current)
        return std::unexpected(fmt::format("This app's own version {}.", current.error()));
    // Decided before the platforms are looked at, so an up-to-date program does not mind a
    // manifest without a build for it. A running 1.2.0 is offered neither 1.2.0 nor 1.2.0-rc.1.
    if (compare(*version, *current) <= 0)
        return std::optional<Offer> {};

    auto platforms = manifest->find("platforms");
    if (platforms == manifest->end() || !platforms->is_object())
        return unreadable("it has no platforms");
    auto entry = platforms->find(platform);
    if (entry == platforms->end())
        return std::unexpected(
            fmt::format("Version {} is offered, but not for this computer ({}).", version_text->substr(0, 64), platform));
    if (!entry->is_object())
        return unreadable(fmt::format("its entry for {} is not an object", platform));
    auto url = optional_text(*entry, "url");
    auto signature = optional_text(*entry, "signature");
    if (!url || url->empty())
        return unreadable(fmt::format("its entry for {} has no url", platform));
    if (!signature || trim(*signature).empty())
        return unreadable(fmt::format("its entry for {} has no signature", platform));
    // A forbidden build address already fails the check, so it is never offered; `download` tests
    // it once more before the request.
    TRY(check_url(*url));
    // The signature file's text, or that text in base64 (the usual form in manifests).
    std::string signature_file = *signature;
    // A signature given as text is known by its first words; anything else is decoded once. The
    // decoded text is not examined here, so a wrong one shows only when `download` verifies the
    // build.
    if (!trim(signature_file).starts_with("untrusted comment:")) {
        auto decoded = base64_text(trim(signature_file));
        if (!decoded)
            return unreadable(fmt::format("its signature for {} is neither a signature file nor base64", platform));
        signature_file = std::move(*decoded);
    }
    // The parser tolerates a leading `v`, but the offer leaves it out: `v1.4.0` is shown as
    // `1.4.0`.
    auto v = *version_text;
    if (v.starts_with('v'))
        v.erase(0, 1);
    return Offer {
        .version = std::move(v),
        .current_version = std::string(current_version),
        .date = optional_text(*manifest, "pub_date"),
        .body = optional_text(*manifest, "notes"),
        .url = std::move(*url),
        .signature = std::move(signature_file),
    };
}

std::expected<std::optional<Offer>, std::string> check(Settings const& settings)
{
    if (settings.endpoints.empty())
        return std::unexpected(std::string(NOT_AVAILABLE));
    // Keeps the reason of the endpoint that failed last. Each `continue` below sets it first and
    // the list is not empty, so there is a reason whenever the loop runs out.
    std::string last_error;
    for (auto const& endpoint : settings.endpoints) {
        // A forbidden address is passed over like an unreachable one, and the next endpoint gets
        // its turn.
        if (auto allowed = check_url(endpoint); !allowed) {
            last_error = allowed.error();
            continue;
        }
        auto request = http::Request::get(endpoint);
        request.timeout = settings.manifest_limit;
        request.max_response_bytes = settings.max_manifest_bytes;
        auto answer = client(settings).send(request);
        if (!answer) {
            last_error = transport_sentence("update manifest", endpoint, answer.error());
            log().warn("update manifest not fetched: {}", last_error);
            continue;
        }
        // No content: the host offers nothing now.
        if (answer->status == 204)
            return std::optional<Offer> {};
        // Statuses other than 200 and 204 count as no answer and lead on to the next endpoint,
        // redirects handed back by the client included.
        if (answer->status != 200) {
            last_error = fmt::format("The update server at {} answered with status {}.", without_query(endpoint), answer->status);
            log().warn("update manifest not fetched: status {}", answer->status);
            continue;
        }
        auto offer = read_manifest(answer->body, settings.platform, settings.current_version);
        if (offer && *offer)
            log().info("update offered: {} (running {})", (*offer)->version, settings.current_version);
        // A 200 settles the matter even if its manifest cannot be read: that error is returned,
        // and the remaining endpoints are not asked.
        return offer;
    }
    return std::unexpected(last_error);
}

std::expected<Build, std::string> download(Settings const& settings, Offer const& offer, Progress progress)
{
    TRY(check_url(offer.url));
    // The key is read before the request, so an unusable one fails at once and not after a large
    // download.
    auto key = TRY(public_key_line(settings.pubkey));
    auto request = http::Request::get(offer.url);
    request.timeout = settings.download_limit;
    request.max_response_bytes = settings.max_download_bytes;
    // The callback is called while the build arrives, so whatever it refers to must live until
    // `download` returns, as the locals in `State::run` do.
    request.progress = std::move(progress);
    auto answer = client(settings).send(request);
    if (!answer)
        return std::unexpected(transport_sentence("update", offer.url, answer.error()));
    if (answer->status != 200)
        return std::unexpected(fmt::format("The update server answered with status {} for {}.", answer->status, without_query(offer.url)));
    // The signature first: nothing of an unverified download is even unpacked.
    TRY(bundled_gw::verify_signature_with(key, without_query(offer.url), answer->body, offer.signature));
    // Only the file name is passed on, without its folder: it is the name `unpack` is to find the
    // program under in the archive.
    auto name = settings.program.filename().string();
    auto build = unpack(answer->body, name, settings.max_unpacked_bytes);
    if (!build)
        return std::unexpected(fmt::format("The update {} is not a build of this app: {}.", offer.version, build.error()));
    // `unpack` is not told the version, so it is filled in from the offer.
    build->version = offer.version;
    log().info("update {} downloaded and verified ({} bytes)", offer.version, answer->body.size());
    return build;
}

}

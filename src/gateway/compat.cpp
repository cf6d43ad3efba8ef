/*
 * Rates a gateway's version against the one the app expects and makes the result known.
 * `expected_gw_version` picks the expected text, `compute_compat` reads both texts through
 * `numeric_parts` and `build_number`, and `publish_compat` puts the rating into the host's watch
 * and sends it to the page. Callers consult that rating through `passes_block` and
 * `blocked_refusal`. The text helpers return views into their input, which must therefore outlive
 * them, and report unreadable text as nothing rather than as zero.
 */
#include "gateway/compat.hpp"

#include "logging/log.hpp"

#include <array>
#include <charconv>
#include <vector>

namespace gateway {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("gateway");
    return log;
}

nlohmann::json text_or_null(std::optional<std::string> const& text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a)
        || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of the UTF-8 sequence `bytes`, when it is exactly one well-formed sequence.
std::optional<char32_t> decode(std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    auto const lead = static_cast<unsigned char>(bytes[0]);
    // The high bits of the first byte give the length; a continuation byte or an invalid lead
    // gives 0 and is refused.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || length != bytes.size())
        return std::nullopt;
    // The mask keeps the payload bits of the lead byte. For the bytes c2 a0 the length is 2, the
    // mask 0x1f leaves 2, and adding the low six bits of a0 gives 0xa0, the no-break space.
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto const next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (next & 0x3f);
    }
    return c;
}

// Unlike the length in `decode`, a bad lead byte counts as 1 here; `decode` then refuses that byte
// and the trimming stops at it.
std::size_t sequence_length(unsigned char lead)
{
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
}

// `text` without the Unicode white space around it.
std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        // A sequence cut off by the end of the text is handed over short, and `decode` refuses it
        // because the length does not match.
        auto const length = std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
        auto const c = decode(text.substr(0, length));
        if (!c || !is_white_space(*c))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The last sequence starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        // Steps back over at most three bytes, since a UTF-8 sequence has no more than four. A
        // longer row of continuation bytes fails to decode and ends the trimming.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        auto const c = decode(text.substr(start));
        if (!c || !is_white_space(*c))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Gives at least one piece, and keeps empty ones: "1..2" gives "1", "" and "2", and an empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    while (true) {
        auto const at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

// A whole text as an unsigned 64-bit decimal number, one leading "+" allowed.
std::optional<std::uint64_t> whole_number(std::string_view text)
{
    // `std::from_chars` takes no plus sign, so it is dropped by hand. "+7" gives 7, while "+" and
    // "++7" give nothing.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The line within which versions are compatible: (major, minor) before 1.0, (major, 0) after.
std::pair<std::uint64_t, std::uint64_t> compatibility_line(std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> const& parts)
{
    // 0.1.9 and 0.2.0 give (0, 1) and (0, 2), two different lines; 1.2.0 and 1.9.3 both give (1,
    // 0).
    auto const [major, minor, patch] = parts;
    return { major, major == 0 ? minor : 0 };
}

}

std::string_view compat_state_name(CompatState state)
{
    switch (state) {
    case CompatState::compatible:
        return "compatible";
    case CompatState::outdated:
        return "outdated";
    case CompatState::incompatible:
        return "incompatible";
    case CompatState::too_old:
        return "too_old";
    }
    // Reached only by a value outside the enum. With no `default` above, a compiler can warn when
    // a new state has no name.
    return "compatible";
}

bool passes_block(std::string_view method)
{
    // A blocked gateway can be brought up to date only through these, so a method that an update
    // comes to need has to be added here.
    static constexpr std::array<std::string_view, 6> passing {
        "hello",
        "gateway.update",
        "gateway.update_status",
        "gateway.upload_begin",
        "gateway.upload_chunk",
        "gateway.install_upload",
    };
    for (auto name : passing)
        if (method == name)
            return true;
    return false;
}

std::optional<GatewayError> blocked_refusal(CompatInfo const& info)
{
    if (!is_blocking(info.state))
        return std::nullopt;
    return GatewayError::incompatible(info.gateway_version, info.expected_gw_version);
}

std::optional<std::uint64_t> leading_digits(std::string_view text)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0)
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + digits, value);
    // A number too large is refused, not wrapped: 18446744073709551616, one past the 64-bit
    // maximum, gives nothing.
    if (error != std::errc() || end != text.data() + digits)
        return std::nullopt;
    return value;
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> numeric_parts(std::string_view version)
{
    auto text = trim_white_space(version);
    if (text.starts_with('v') || text.starts_with('V'))
        text.remove_prefix(1);
    // "v1.4" gives (1, 4, 0), since a missing piece keeps its zero. "1..2" gives nothing because
    // its second piece is empty, while "1.2.3.x" is accepted because the loop ends before the
    // fourth.
    auto const pieces = split(text, '.');
    std::uint64_t parts[3] = { 0, 0, 0 };
    for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
        auto const value = leading_digits(pieces[i]);
        if (!value)
            return std::nullopt;
        parts[i] = *value;
    }
    return std::tuple { parts[0], parts[1], parts[2] };
}

std::optional<std::uint64_t> build_number(std::string_view version)
{
    auto const text = trim_white_space(version);
    auto const plus = text.find('+');
    if (plus == std::string_view::npos)
        return std::nullopt;
    // Pieces that do not fit are passed over, not treated as errors. In "0.1.1+linux.b7" the piece
    // "linux" is skipped and "b7" gives 7; "build5" starts with "b", but "uild5" is not a number.
    for (auto piece : split(text.substr(plus + 1), '.')) {
        if (piece.size() < 2 || piece[0] != 'b')
            continue;
        if (auto number = whole_number(piece.substr(1)))
            return number;
    }
    return std::nullopt;
}

asio::awaitable<std::string> expected_gw_version(BundledGw& bundled)
{
    // 1-2. The shipped gw's own version, when it reads as one.
    auto version = co_await bundled.version_async();
    if (version) {
        // Checked here because `compute_compat` rates every gateway that reports a version as
        // incompatible when the expected text cannot be read.
        if (numeric_parts(*version))
            co_return std::move(*version);
        // 3. It answered something else.
        LOG()->debug("bundled gw reported an unparseable version; rating gateways against the gw version this app was built with bundled={} fallback={}",
            *version, FALLBACK_GW_VERSION);
        co_return std::string(FALLBACK_GW_VERSION);
    }
    // 4. There is no shipped gw.
    if (!bundled.sidecar()) {
        LOG()->debug("no bundled gw sidecar; rating gateways against the gw version this app was built with fallback={}",
            FALLBACK_GW_VERSION);
        co_return std::string(FALLBACK_GW_VERSION);
    }
    // 5. It is there but could not be read (or a failed read is recent): said once per process.
    if (bundled.first_unreadable_warning()) {
        // Asking `first_unreadable_warning` also uses it up, so it is asked only here, after the
        // other causes are ruled out.
        LOG()->warn("could not read the bundled gw sidecar's version; rating gateways against the gw version this app was built with until a retry succeeds fallback={}",
            FALLBACK_GW_VERSION);
    }
    co_return std::string(FALLBACK_GW_VERSION);
}

asio::awaitable<std::string> expected_gw_version()
{
    return expected_gw_version(bundled_gw::reader());
}

// The compatibility line is tested before the order, so a newer gateway can still be refused.
// Against 0.1.9, 0.2.0 is incompatible; against 1.4.2, 1.5.0 is compatible and 1.4.1 outdated.
// Text after the patch digits, such as "-beta", has no effect apart from the build number.
CompatState compute_compat(std::optional<std::string> const& gateway_version, std::string const& expected)
{
    // 1. No version at all.
    if (!gateway_version)
        return CompatState::too_old;
    // 2-3. A version that cannot be read, on either side.
    auto const want = numeric_parts(expected);
    if (!want)
        return CompatState::incompatible;
    auto const have = numeric_parts(*gateway_version);
    if (!have)
        return CompatState::incompatible;
    // 4. Another compatibility line.
    if (compatibility_line(*have) != compatibility_line(*want))
        return CompatState::incompatible;
    // 5. Newer or older on the same line.
    if (*have > *want)
        return CompatState::compatible;
    if (*have < *want)
        return CompatState::outdated;
    // 6. The same version: the build numbers, compared as numbers.
    auto const have_build = build_number(*gateway_version);
    auto const want_build = build_number(expected);
    // As numbers, b10 is newer than b9, which a text comparison would reverse. If only one side
    // has a build number, that side counts as the newer: 0.1.1+b7 against 0.1.1 is compatible, the
    // reverse is outdated.
    if (have_build && want_build)
        return *have_build < *want_build ? CompatState::outdated : CompatState::compatible;
    if (have_build)
        return CompatState::compatible;
    if (want_build)
        return CompatState::outdated;
    return CompatState::compatible;
}

// The architecture is the one this program was compiled for; the gw file itself is not examined.
// Builds for other architectures give nothing even with a sidecar.
std::optional<std::string> local_platform(std::optional<std::filesystem::path> const& sidecar)
{
    if (!sidecar)
        return std::nullopt;
#if defined(__x86_64__)
    return std::string("linux-x86_64");
#elif defined(__aarch64__)
    return std::string("linux-aarch64");
#else
    return std::nullopt;
#endif
}

// Absent values are sent as null under their keys, so the object has the same five keys for a
// rated and an unrated host. The sidecar is looked up again on each call.
nlohmann::json compat_event_params(CompatInfo const& info)
{
    return nlohmann::json {
        { "status", info.state ? nlohmann::json(compat_state_name(*info.state)) : nlohmann::json(nullptr) },
        { "gateway_version", text_or_null(info.gateway_version) },
        { "expected_gw_version", text_or_null(info.expected_gw_version) },
        { "gateway_platform", text_or_null(info.gateway_platform) },
        { "local_platform", text_or_null(local_platform(bundled_gw::sidecar_path())) },
    };
}

// The watch is set before the page is told, so whoever reacts to the event finds the new rating
// there. The text parameters are moved into `info`, so everything after that must read them from
// it.
void publish_compat(EventSink& sink, std::string_view host_id, CompatSender& compat,
    std::optional<std::string> gateway_version, std::string expected, std::optional<std::string> gateway_platform,
    CompatState state)
{
    CompatInfo info { std::move(gateway_version), std::move(expected), std::move(gateway_platform), state };
    compat.send(info);
    // An outdated gateway is logged too, although it is not blocked.
    if (state != CompatState::compatible) {
        LOG()->warn("gateway version skew host_id={} state={} gateway_version={} expected={}", host_id,
            compat_state_name(state), info.gateway_version.value_or("none"), info.expected_gw_version.value_or("none"));
    }
    emit_gw_event(sink, host_id, "gateway.compat", compat_event_params(info));
}

}

// The terminal way: the compressed gw typed into a shell on the machine as base64, unpacked and
// checked there, then started as a self-update detached from the terminal. The typed lines print
// their markers with printf's "\107" for the "G", so that the terminal's echo of a typed line never
// reads as the marker itself.
#include "push_gw/push_gw.hpp"

#include "logging/log.hpp"
#include "platform/unix/unix.hpp"
#include "rt/timeout.hpp"
#include "terminal/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace push_gw {

namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("push_gw");
    return log;
}

constexpr char const LINE_1[] = R"sh(stty -echo; PS1=; PS2=; printf '\107W1:%s-%s\n' "$(uname -s)" "$(uname -m)")sh";
constexpr char const LINE_2_HEAD[] = R"sh(D=$(mktemp -d) && stty raw -echo && printf '\107W2\n' && head -c )sh";
constexpr char const LINE_2_TAIL[] = R"sh( > "$D/gw.b64"; stty sane -echo; printf '\107W3:%s\n' "$D")sh";
constexpr char const LINE_3[]
    = R"sh(cd "$D" && { base64 -d < gw.b64 > gw.gz 2>/dev/null || base64 -D -i gw.b64 -o gw.gz; } && gunzip -f gw.gz && chmod +x gw && rm -f gw.b64; printf '\107W4:%s %s\n' "$( (shasum -a 256 gw 2>/dev/null || sha256sum gw) | cut -d' ' -f1)" "$(./gw --version 2>&1 | head -n1)")sh";
// Line 4 starts the self-update detached from the terminal, with whatever the starter itself says
// (a missing `perl`, a refusing `systemd-run`) going into the log, then reports the starter's exit
// status at once ("GW5:") and the log after two seconds ("GW6:"). Once the start is reported, a
// terminal that goes away is no failure: the self-update may already have replaced the daemon that
// carried it.
constexpr char const LINE_4[]
    = R"sh(L="$D/update.log"; if command -v systemd-run >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then systemd-run --user --collect --quiet ${GW_DATA_DIR:+--setenv=GW_DATA_DIR="$GW_DATA_DIR"} /bin/sh -c 'exec "$0" self-update --artifact "$0" >>"$1" 2>&1' "$D/gw" "$L"; else perl -MPOSIX -e 'fork and exit; POSIX::setsid(); fork and exit; open STDIN, "</dev/null"; open STDOUT, ">>", shift; open STDERR, ">&STDOUT"; exec @ARGV' "$L" "$D/gw" self-update --artifact "$D/gw"; fi 2>>"$L"; printf '\107W5:%s\n' "$?"; sleep 2; printf '\107W6:'; tr '\n' '\r' < "$L"; printf '\n')sh";

// Texts in a self-update's log that mean it did not go ahead.
constexpr std::string_view STOP_WORDS[] = { "turns active", "refus", "error", "Error", "not a gw service", "in progress" };
constexpr std::size_t LOG_LINES_SHOWN = 6;

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

asio::awaitable<std::expected<void, std::string>> send(gateway::ByteWriter& writer, std::string_view text)
{
    if (auto error = co_await terminal::write_frame(writer, terminal::kind::data, text))
        co_return std::unexpected(fmt::format("the terminal connection failed: {}", error.message()));
    co_return std::expected<void, std::string> {};
}

// The last non-empty word of a `gw --version` line.
std::string last_word(std::string_view line)
{
    std::string word;
    std::size_t at = 0;
    while (at <= line.size()) {
        auto const space = line.find(' ', at);
        auto const piece = line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        if (!piece.empty())
            word = piece;
        if (space == std::string_view::npos)
            break;
        at = space + 1;
    }
    return word;
}

// The text's last lines, at most LOG_LINES_SHOWN, joined by line feeds; with `skip_blank`, lines
// that are only white space do not count.
std::string last_lines(std::string_view text, bool skip_blank = false)
{
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        auto const line = text.substr(at, end - at);
        if (!skip_blank || !detail::trimmed(line).empty())
            lines.push_back(line);
        at = end + 1;
    }
    auto const from = lines.size() > LOG_LINES_SHOWN ? lines.size() - LOG_LINES_SHOWN : 0;
    std::string out;
    for (auto i = from; i < lines.size(); ++i) {
        if (i != from)
            out += '\n';
        out += lines[i];
    }
    return out;
}

// What a terminal printed, as lines: its carriage returns read as line ends.
std::string as_lines(std::string text)
{
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

} // namespace

std::string uname_platform(std::string_view text)
{
    auto const whole = detail::trimmed(text);
    auto const hyphen = whole.find('-');
    std::string os = hyphen == std::string::npos ? whole : whole.substr(0, hyphen);
    std::string arch = hyphen == std::string::npos ? std::string() : whole.substr(hyphen + 1);
    if (os == "Darwin")
        os = "macos";
    else if (os == "Linux")
        os = "linux";
    else
        os = ascii_lower(os);
    if (arch == "arm64")
        arch = "aarch64";
    return os + "-" + arch;
}

std::string own_platform()
{
#if defined(__x86_64__)
    constexpr char const arch[] = "x86_64";
#elif defined(__aarch64__)
    constexpr char const arch[] = "aarch64";
#elif defined(__i386__)
    constexpr char const arch[] = "x86";
#elif defined(__arm__)
    constexpr char const arch[] = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr char const arch[] = "riscv64";
#else
    constexpr char const arch[] = "unknown";
#endif
    return std::string("linux-") + arch;
}

Term::Term(std::unique_ptr<terminal::BufferedReader> reader)
    : m_reader(std::move(reader))
{
}

asio::awaitable<std::expected<std::string, std::string>> Term::until(std::string_view marker,
    std::chrono::steady_clock::duration limit)
{
    auto found = co_await rt::with_timeout(read_until(marker), limit);
    if (!found)
        co_return std::unexpected(std::string("the machine stopped answering in the terminal"));
    co_return std::move(*found);
}

std::string Term::shown() const
{
    return platform::unix::display_text(m_output);
}

void Term::bound(std::string_view marker)
{
    auto const at = m_output.find(marker);
    if (at == std::string::npos) {
        // The latest bytes only; they hold any start of the marker that arrived.
        if (m_output.size() > MAX_KEPT)
            m_output.erase(0, m_output.size() - MAX_KEPT);
        return;
    }
    // A whole marker line is taken next, as it is.
    if (m_output.find('\n', at + marker.size()) != std::string::npos)
        return;
    // An unfinished one: what came before it is never read, and of the line itself the marker and
    // its latest bytes are kept.
    m_output.erase(0, at);
    if (m_output.size() > MAX_KEPT)
        m_output.erase(marker.size(), m_output.size() - MAX_KEPT);
}

asio::awaitable<std::expected<std::string, std::string>> Term::read_until(std::string_view marker)
{
    std::string payload;
    for (;;) {
        if (auto at = m_output.find(marker); at != std::string::npos) {
            auto const rest = at + marker.size();
            if (auto const end = m_output.find('\n', rest); end != std::string::npos) {
                std::string_view line(m_output.data() + rest, end - rest);
                while (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                // Of a line longer than the bound, its end.
                if (line.size() > MAX_KEPT - marker.size())
                    line.remove_prefix(line.size() - (MAX_KEPT - marker.size()));
                auto text = platform::unix::display_text(line);
                m_output.erase(0, end + 1);
                co_return text;
            }
        }
        auto frame = co_await terminal::read_frame(*m_reader, payload);
        if (!frame)
            co_return std::unexpected(fmt::format("the terminal on that machine closed ({})", frame.error().text));
        if (frame->kind == terminal::kind::data) {
            m_output += payload;
            bound(marker);
        } else if (frame->kind == terminal::kind::exit) {
            co_return std::unexpected(std::string("the terminal on that machine closed (the shell exited)"));
        }
    }
}

asio::awaitable<std::expected<json, std::string>> push_through_terminal(gateway::ConnectTarget const& target,
    std::string const& compressed, std::string const& digest, std::string const& version, Progress const& progress,
    TerminalLimits limits)
{
    json const size { { "cols", 200 }, { "rows", 50 } };
    auto opening = terminal::terminal_request(target, "pty.open", size);
    auto opened = co_await rt::with_timeout(std::move(opening), limits.open);
    if (!opened)
        co_return std::unexpected(std::string("timed out opening a terminal on that machine"));
    if (!*opened)
        co_return std::unexpected(fmt::format("could not open a terminal on that machine: {}", opened->error()));
    auto connection = std::move(**opened);
    auto& writer = *connection.writer;
    Term term(std::move(connection.reader));

    // The base64 text, made once; only its length is typed before the machine's platform is known.
    auto const text = detail::base64(compressed);
    std::string const lines[] = {
        "exec /bin/sh\n",
        std::string(LINE_1) + "\n",
        fmt::format("{}{}{}\n", LINE_2_HEAD, text.size(), LINE_2_TAIL),
        std::string(LINE_3) + "\n",
        std::string(LINE_4) + "\n",
    };

    if (auto sent = co_await send(writer, lines[0]); !sent)
        co_return std::unexpected(std::move(sent).error());
    if (auto sent = co_await send(writer, lines[1]); !sent)
        co_return std::unexpected(std::move(sent).error());

    auto uname = co_await term.until("GW1:", limits.marker);
    if (!uname)
        co_return std::unexpected(std::move(uname).error());
    auto const remote = uname_platform(*uname);
    auto const own = own_platform();
    if (remote != own)
        co_return std::unexpected(fmt::format("that machine is {}; this app's gw is built for {}, so it can't run there", remote, own));

    std::uint64_t const total = compressed.size();
    std::uint64_t const length = text.size();
    if (auto sent = co_await send(writer, lines[2]); !sent)
        co_return std::unexpected(std::move(sent).error());
    if (auto ready = co_await term.until("GW2", limits.marker); !ready)
        co_return std::unexpected(std::move(ready).error());

    progress(0, total);
    std::uint64_t sent_chars = 0;
    for (std::size_t at = 0; at < text.size(); at += TERMINAL_FRAME_BYTES) {
        auto const piece = std::string_view(text).substr(at, TERMINAL_FRAME_BYTES);
        if (auto sent = co_await send(writer, piece); !sent)
            co_return std::unexpected(std::move(sent).error());
        sent_chars += piece.size();
        // c × T / L in 128 bits: a file of many gigabytes would overflow the product in 64.
        progress(std::uint64_t(static_cast<unsigned __int128>(sent_chars) * total / length), total);
    }

    auto dir = co_await term.until("GW3:", limits.marker);
    if (!dir)
        co_return std::unexpected(std::move(dir).error());

    if (auto sent = co_await send(writer, lines[3]); !sent)
        co_return std::unexpected(std::move(sent).error());
    auto checked = co_await term.until("GW4:", limits.marker);
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    auto const space = checked->find(' ');
    auto const remote_digest = checked->substr(0, space);
    auto const version_line = space == std::string::npos ? std::string() : detail::trimmed(std::string_view(*checked).substr(space + 1));
    if (remote_digest != digest)
        co_return std::unexpected(std::string("the gw that arrived on that machine is damaged (checksum mismatch) \u2014 try again"));
    if (auto const word = last_word(version_line); word.empty() || word != version)
        co_return std::unexpected(fmt::format("the gw that arrived does not run there ({})", version_line));

    if (auto sent = co_await send(writer, lines[4]); !sent)
        co_return std::unexpected(std::move(sent).error());
    // 13. The start: the starter's exit status, or, without it, what the terminal showed.
    auto launched = co_await term.until("GW5:", limits.marker);
    if (!launched) {
        auto const shown = last_lines(as_lines(term.shown()), true);
        if (shown.empty())
            co_return std::unexpected(fmt::format("gw self-update on that machine did not start: {}", launched.error()));
        co_return std::unexpected(fmt::format("gw self-update on that machine did not start: {}; the terminal showed:\n{}",
            launched.error(), shown));
    }
    auto logged = co_await term.until("GW6:", limits.marker);
    if (detail::trimmed(*launched) != "0") {
        // The log holds the starter's own words.
        auto const words = logged ? last_lines(as_lines(*logged), true) : std::string();
        auto const code = detail::trimmed(*launched);
        bool const readable = !code.empty() && code.size() <= 3 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
        auto const status = readable ? fmt::format("exit status {}", code) : std::string("an unreadable exit status");
        if (words.empty())
            co_return std::unexpected(fmt::format("gw self-update on that machine did not start ({})", status));
        co_return std::unexpected(fmt::format("gw self-update on that machine did not start ({}):\n{}", status, words));
    }
    json const started { { "state", "started" } };
    // 14. The log. The self-update may already have taken the terminal's daemon down with it: no
    // answer here is no failure.
    if (!logged)
        co_return started;
    auto const log = as_lines(std::move(*logged));
    for (auto word : STOP_WORDS)
        if (log.find(word) != std::string::npos)
            co_return std::unexpected("gw self-update on that machine stopped:\n" + last_lines(log));
    LOG()->info("gw sent through a terminal; self-update running dir={}", *dir);
    co_return started;
}

}

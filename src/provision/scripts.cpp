/*
 * Builds one-line shell commands for a remote machine and turns what they print back into typed
 * results. Builders and readers are coupled only by text: a builder makes the script echo a marker
 * such as GW_ERR:, and the matching reader looks for the same spelling, so the two must change
 * together. Readers go through output_lines first and then marker, has_line or last_line. Nothing
 * here runs a command or keeps state; the caller passes the text to a RemoteShell and hands the
 * CommandOutput back. Paths are joined before they are quoted, since remote_word has to see the
 * leading $HOME.
 */
#include "provision/scripts.hpp"

#include "platform/unix/unix.hpp"
#include "ssh/ssh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace provision {

namespace {

constexpr std::string_view HOME = "$HOME";

// Stops a daemon that still runs the binary "$GW": the path is escaped for an extended regular
// expression and the pattern anchored, so that only "$GW serve" itself matches.
constexpr std::string_view STOP_OLD_DAEMON = "GW_RE=$(printf '%s' \"$GW\" | sed 's/[][\\.^$*+?(){}|]/\\\\&/g'); "
                                             "pkill -u \"$(id -u)\" -f \"^$GW_RE serve( |\\$)\" 2>/dev/null; sleep 1; ";

// Strips ASCII whitespace at both ends. Once a first non-blank character is found, the search for
// the last one cannot fail, so only the first search is checked.
std::string trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// Compares against plain ASCII ranges, so the result depends on no locale and bytes outside ASCII
// are rejected.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Adds no separator, so `rest` has to bring its own leading slash.
std::string joined(std::string_view data_dir, std::string_view rest)
{
    return std::string(data_dir) + std::string(rest);
}

// The messages of the install script's failure codes.
std::string install_message(std::string_view code, InstallNames const& n, std::vector<std::string> const& lines)
{
    // The version found in the archive comes from a second marker, which the install script prints
    // right after this code.
    if (code == "version")
        return fmt::format("the gw archive {} runs as gw {}, not the v{} this app asked for \u2014 refusing", n.archive_url,
            marker(lines, "GW_NEWVERSION:").value_or("(unknown)"), n.version);
    if (code == "downloader")
        return fmt::format("{} has neither `curl` nor `wget` to download gw with", n.alias);
    if (code == "download")
        return fmt::format("{} could not download {} \u2014 check that the v{} release exists and that {} can reach it", n.alias,
            n.archive_url, n.version, n.alias);
    if (code == "sha_tool")
        return fmt::format("{} has neither `sha256sum` nor `shasum` to verify the download with", n.alias);
    if (code == "checksum")
        return fmt::format("the gw archive {} downloaded from {} is not the one this app verified (checksum mismatch)", n.alias,
            n.archive_url);
    if (code == "unpack")
        return fmt::format("{} could not unpack the gw archive (`tar -xJf` needs xz installed)", n.alias);
    if (code == "run")
        return fmt::format("the {} gw binary does not run on {} (`{}`)", n.target, n.alias, trim(n.uname_sm));
    if (code == "place")
        return fmt::format("{} could not write gw into {}", n.alias, n.bin_dir);
    // Reached for `tmpdir`, the one code of install_command without a branch above. A new code in
    // the script needs its own branch, or it is reported as this failure.
    return fmt::format("{} could not create a temp dir to download gw into", n.alias);
}

}

// Two quoted pieces written side by side form one shell word: $HOME/my data becomes "$HOME"'/my
// data', where only the first piece expands. A name that merely begins the same way, such as
// $HOMEX/a, matches neither inner case and is quoted whole, so its dollar sign stays literal.
std::string remote_word(std::string_view path)
{
    if (path.starts_with(HOME)) {
        auto const rest = path.substr(HOME.size());
        if (rest.empty())
            return "\"$HOME\"";
        if (rest.front() == '/')
            return "\"$HOME\"" + ssh::shell_quote(rest);
    }
    return ssh::shell_quote(path);
}

// Walks one index through the text and accepts only if it ends at the end. For 1.2.3-rc.1+5 the
// core stops at index 5, the "-" part takes rc.1 up to index 10, and the "+" part takes 5 up to
// 12, the length. 1.2 fails for want of a second dot.
bool valid_version(std::string_view version)
{
    if (version.empty() || version.size() > 64)
        return false;
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (i >= version.size() || version[i] != '.')
                return false;
            ++i;
        }
        std::size_t const begin = i;
        while (i < version.size() && is_digit(version[i]))
            ++i;
        if (i == begin)
            return false;
    }
    // "-pre.1" and "+build.5": letters, digits, dots and hyphens, each part not empty.
    for (char const lead : { '-', '+' }) {
        if (i < version.size() && version[i] == lead) {
            ++i;
            std::size_t const begin = i;
            while (i < version.size() && (is_alnum(version[i]) || version[i] == '.' || version[i] == '-'))
                ++i;
            if (i == begin)
                return false;
        }
    }
    // Rejects leftovers, such as a second "+" part or a "-" with nothing valid before it.
    return i == version.size();
}

bool valid_relay_url(std::string_view url)
{
    if (url.size() > 2048)
        return false;
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    if (rest.empty() || rest.front() == '/' || rest.front() == '-')
        return false;
    // The set includes characters a shell treats specially, such as $, &, ; and the single quote,
    // so a URL that passes still has to be quoted in p2p_enable_command.
    constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return std::ranges::all_of(url, [&](char c) { return is_alnum(c) || allowed.find(c) != std::string_view::npos; });
}

// Without a slash in the set the name is a single path component, and the ban on a leading dot
// also excludes "." and "..".
bool valid_archive_dir(std::string_view name)
{
    if (name.empty() || name.size() > 128 || name.front() == '.' || name.front() == '-')
        return false;
    return std::ranges::all_of(name, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Upper case is refused because the install script compares the digest as text with what sha256sum
// or shasum prints, which is lower case.
bool valid_sha256(std::string_view digest)
{
    return digest.size() == 64 && std::ranges::all_of(digest, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::string probe_command(std::string_view data_dir)
{
    // GW_VERSION and GW_PATH_VERSION come from opposite branches, so one run prints just one of
    // them. The unquoted $(...) folds multi-line output into one line, which keeps each marker's
    // value whole. `|| true` keeps a daemon that does not answer from turning the exit status into
    // a failure.
    return fmt::format("echo GW_UNAME:$(uname -sm); GW_ABS={}; if [ -x \"$GW_ABS\" ]; then "
                       "echo GW_VERSION:$(\"$GW_ABS\" --version 2>/dev/null || echo none); "
                       "GW_DATA_DIR={} \"$GW_ABS\" pipe </dev/null >/dev/null 2>&1 && echo GW_LIVE:yes || true; "
                       "else echo GW_PATH_VERSION:$(gw --version 2>/dev/null || echo none); fi",
        remote_word(joined(data_dir, "/bin/gw")), remote_word(data_dir));
}

std::string install_command(std::string_view data_dir, std::string_view archive_url, std::string_view sha256,
    std::string_view archive_dir, std::string_view want_version)
{
    // The order matters. The digest is compared before anything is unpacked or run, and the new
    // binary must start and report the wanted version before D/bin is touched. It is then copied
    // to gw.new beside the target, so the last mv is a rename within one directory. The old binary
    // is saved as gw.prev just before, for rollback_command. "gw 1.2.3+5" is cut to 1.2.3+5 and
    // then to 1.2.3, so `want_version` must carry no build part. Braces are doubled only in the
    // step that goes through fmt.
    std::vector<std::string> const steps {
        "GW_DIR=" + remote_word(joined(data_dir, "/bin")),
        "GW_URL=" + ssh::shell_quote(archive_url),
        "GW_WANT=" + ssh::shell_quote(sha256),
        "GW_TMP=$(mktemp -d \"${TMPDIR:-/tmp}/gw-install.XXXXXX\") || { echo GW_ERR:tmpdir; exit 1; }",
        "trap 'rm -rf \"$GW_TMP\"' EXIT",
        fmt::format("if command -v curl >/dev/null 2>&1; then gw_get() {{ curl --proto '=https' --tlsv1.2 -fsSL --max-time {} -o "
                    "\"$2\" \"$1\"; }}; elif command -v wget >/dev/null 2>&1; then gw_get() {{ wget -q --timeout=30 -O \"$2\" \"$1\"; "
                    "}}; else echo GW_ERR:downloader; exit 1; fi",
            CURL_TIME_LIMIT),
        "gw_get \"$GW_URL\" \"$GW_TMP/gw.tar.xz\" || { echo GW_ERR:download; exit 1; }",
        "if command -v sha256sum >/dev/null 2>&1; then GW_GOT=$(sha256sum \"$GW_TMP/gw.tar.xz\"); elif command -v shasum "
        ">/dev/null 2>&1; then GW_GOT=$(shasum -a 256 \"$GW_TMP/gw.tar.xz\"); else echo GW_ERR:sha_tool; exit 1; fi",
        "[ \"${GW_GOT%% *}\" = \"$GW_WANT\" ] || { echo GW_ERR:checksum; exit 1; }",
        "tar -xJf \"$GW_TMP/gw.tar.xz\" -C \"$GW_TMP\" || { echo GW_ERR:unpack; exit 1; }",
        "GW_NEW=\"$GW_TMP\"/" + ssh::shell_quote(archive_dir) + "/gw",
        "chmod +x \"$GW_NEW\" && \"$GW_NEW\" --version >/dev/null || { echo GW_ERR:run; exit 1; }",
        // The archive must hold the version asked for: its last word, without build metadata.
        "GW_GOTV=$(\"$GW_NEW\" --version 2>/dev/null | tail -n 1); GW_GOTV=${GW_GOTV##* }; GW_GOTV=${GW_GOTV%%+*}",
        "[ \"$GW_GOTV\" = " + ssh::shell_quote(want_version) + " ] || { echo GW_ERR:version; echo \"GW_NEWVERSION:$GW_GOTV\"; exit 1; }",
        "mkdir -p \"$GW_DIR\" && cp \"$GW_NEW\" \"$GW_DIR/gw.new\" && chmod +x \"$GW_DIR/gw.new\" && \"$GW_DIR/gw.new\" --version "
        ">/dev/null || { rm -f \"$GW_DIR/gw.new\"; echo GW_ERR:place; exit 1; }",
        "rm -f \"$GW_DIR/gw.prev\"",
        "if [ -e \"$GW_DIR/gw\" ]; then cp -p \"$GW_DIR/gw\" \"$GW_DIR/gw.prev\" || { echo GW_ERR:place; exit 1; }; fi",
        "mv -f \"$GW_DIR/gw.new\" \"$GW_DIR/gw\" || { echo GW_ERR:place; exit 1; }",
    };
    std::string command;
    for (auto const& step : steps) {
        // A semicolon does not stop on failure, so a step that must not be passed has to print its
        // GW_ERR code and exit by itself.
        if (!command.empty())
            command += "; ";
        command += step;
    }
    return command;
}

std::string service_install_command(std::string_view data_dir)
{
    return fmt::format("env GW_DATA_DIR={} {} service install", remote_word(data_dir), remote_word(joined(data_dir, "/bin/gw")));
}

std::string start_command(std::string_view data_dir, bool restart)
{
    // Only this user's processes whose command line is exactly the binary's path and " serve"
    // (then nothing or a space): the path is escaped for the pattern, and the pattern anchored.
    std::string const stop = restart
        ? std::string(STOP_OLD_DAEMON)
        : std::string();
    // The stop text runs only if `service install` failed, and before `gw pipe`, since otherwise
    // the old daemon could answer and be reported as running. It goes in as an argument, so fmt
    // leaves the braces of its sed pattern alone. The logs directory must exist before the
    // redirections into it. nohup with all three streams redirected detaches the daemon from the
    // session; the "detached" marker says it was launched, not that it came up.
    return fmt::format("GW={}; export GW_DATA_DIR={}; mkdir -p \"$GW_DATA_DIR/logs\"; if \"$GW\" service install >/dev/null "
                       "2>\"$GW_DATA_DIR/logs/service-install.err\"; then echo GW_SERVICE:supervised; exit 0; fi; {}if \"$GW\" pipe "
                       "</dev/null >/dev/null 2>&1; then echo GW_SERVICE:running; exit 0; fi; nohup \"$GW\" serve "
                       ">>\"$GW_DATA_DIR/logs/serve.log\" 2>&1 </dev/null & echo GW_SERVICE:detached",
        remote_word(joined(data_dir, "/bin/gw")), remote_word(data_dir), stop);
}

std::string socket_check_command(std::string_view data_dir)
{
    // Both outcomes normally exit with 0, so read_socket tells them apart by the marker. Echoing
    // the variable returns the path with $HOME already expanded.
    return fmt::format("GW_SOCK={}; test -S \"$GW_SOCK\" && echo \"GW_SOCK:$GW_SOCK\" || echo no", remote_word(joined(data_dir, "/gw.sock")));
}

std::string p2p_enable_command(std::string_view data_dir, std::optional<std::string_view> relay_url)
{
    std::string relay;
    if (relay_url)
        relay = " --relay-url " + ssh::shell_quote(*relay_url);
    return fmt::format("env GW_DATA_DIR={} {} p2p --enable{}", remote_word(data_dir), remote_word(joined(data_dir, "/bin/gw")), relay);
}

std::string rollback_command(std::string_view data_dir)
{
    // The move uses up gw.prev, so a second rollback reports none. Having nothing to restore is
    // not an error and exits with 0.
    return fmt::format("GW={}; [ -e \"$GW.prev\" ] || {{ echo GW_ROLLBACK:none; exit 0; }}; mv -f \"$GW.prev\" \"$GW\" && echo "
                       "GW_ROLLBACK:restored",
        remote_word(joined(data_dir, "/bin/gw")));
}

std::vector<std::string> output_lines(std::string_view bytes)
{
    auto const text = platform::unix::display_text(bytes);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Blank lines in the middle are kept, but a final line feed adds no empty line: "a\r\n\nb\n"
    // gives "a", "" and "b".
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        begin = end + 1;
    }
    return lines;
}

// A marker with nothing after it yields an empty string, not nullopt, so callers that need a value
// must test for both. `name` should include the colon.
std::optional<std::string> marker(std::vector<std::string> const& lines, std::string_view name)
{
    for (auto const& line : lines)
        if (line.starts_with(name))
            return trim(std::string_view(line).substr(name.size()));
    return std::nullopt;
}

bool has_line(std::vector<std::string> const& lines, std::string_view text)
{
    return std::ranges::any_of(lines, [&](std::string const& line) { return trim(line) == text; });
}

std::optional<std::string> last_line(std::string_view bytes)
{
    auto const lines = output_lines(bytes);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto line = trim(*it); !line.empty())
            return line;
    return std::nullopt;
}

Probe read_probe(CommandOutput const& output)
{
    auto const lines = output_lines(output.out);
    // Maps a missing marker, an empty value and the script's own "none" to no version, and drops
    // the program name: "gw 1.2.3" becomes "1.2.3".
    auto version_of = [](std::optional<std::string> value) -> std::optional<std::string> {
        if (!value || value->empty() || *value == "none")
            return std::nullopt;
        std::string_view rest = *value;
        while (rest.starts_with("gw "))
            rest.remove_prefix(3);
        return std::string(rest);
    };
    Probe probe;
    if (auto uname = marker(lines, "GW_UNAME:"); uname && !uname->empty())
        probe.uname_sm = std::move(uname);
    probe.gw_version = version_of(marker(lines, "GW_VERSION:"));
    probe.path_gw_version = version_of(marker(lines, "GW_PATH_VERSION:"));
    probe.gw_live = has_line(lines, "GW_LIVE:yes");
    return probe;
}

std::optional<RemoteError> install_failure(InstallNames const& names, CommandOutput const& output, RemoteShell const& shell)
{
    if (output.status.success())
        return std::nullopt;
    auto const lines = output_lines(output.out);
    auto code = marker(lines, "GW_ERR:");
    // No marker means the script did not report the failure itself, so standard error is left to
    // the shell to interpret.
    if (!code)
        return shell.failure(output.err);
    auto message = install_message(*code, names, lines);
    if (auto line = last_line(output.err))
        message += ": " + *line;
    // A marker proves the remote script ran, so connecting by hand would not help.
    return RemoteError { std::move(message), false };
}

std::optional<std::string> read_service(CommandOutput const& output)
{
    if (!output.status.success())
        return std::nullopt;
    return marker(output_lines(output.out), "GW_SERVICE:");
}

std::optional<std::string> read_socket(CommandOutput const& output)
{
    if (!output.status.success())
        return std::nullopt;
    auto sock = marker(output_lines(output.out), "GW_SOCK:");
    // The script prints "no" without a marker when there is no socket; a relative path is turned
    // down as well.
    if (!sock || !sock->starts_with('/'))
        return std::nullopt;
    return sock;
}

std::expected<std::string, RemoteError> read_pairing(std::string_view alias, CommandOutput const& output)
{
    if (!output.status.success()) {
        if (auto line = last_line(output.err))
            return std::unexpected(RemoteError { fmt::format("`gw p2p --enable` failed on {}: {}", alias, *line), false });
        return std::unexpected(
            RemoteError { fmt::format("`gw p2p --enable` failed on {} ({})", alias, output.status.to_string()), false });
    }
    // The pairing string must be the last non-blank line, and it is returned with its prefix.
    auto line = last_line(output.out);
    if (!line || !line->starts_with(PAIRING_PREFIX))
        return std::unexpected(RemoteError { fmt::format("`gw p2p --enable` on {} did not print a pairing string", alias), false });
    return *line;
}

bool read_rollback(CommandOutput const& output)
{
    // The exit status is not needed, as the script echoes this marker only after mv succeeded.
    return has_line(output_lines(output.out), "GW_ROLLBACK:restored");
}

std::string short_hash(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are taken as unsigned, because a negative char would be sign-extended and flip the
    // upper bits of the hash. The multiplication wraps modulo 2^64, as FNV-1a expects.
    for (unsigned char const byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    // Padding to 16 digits makes the prefix the top 32 bits even when the hash has leading zeros.
    // The result names files, so changing it would orphan existing ones.
    return fmt::format("{:016x}", hash).substr(0, 8);
}

}

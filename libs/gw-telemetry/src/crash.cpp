/*
 * Records a fatal signal in a file while the process is dying, and turns that file into an event
 * at a later start. The work is split this way because a signal handler may do very little: it
 * writes plain text lines with raw system calls, and parsing, library lookup and JSON are left to
 * normal code. install() prepares the path, the signal stack and the unwinder in advance, and the
 * handler shares them through STATE. Later take_crash() reads and removes the file, parse_crash()
 * checks it, and crash_event() builds the event.
 */
#include "crash.hpp"

#include "client.hpp"
#include "log.hpp"

#include "gw_telemetry/gw_telemetry.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>

namespace gw_telemetry::detail {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_MAPS_BYTES = 512 * 1024;
// 524288 bytes of mappings plus 16384 for the lines before them, 540672 in all. take_crash()
// refuses anything larger.
constexpr std::size_t MAX_RECORD_BYTES = MAX_MAPS_BYTES + 16 * 1024;
// Writer and parser share this first line, and the parser compares it whole: a changed format
// needs a changed number here, or old files would be misread.
constexpr char const MAGIC[] = "kestrane-crash 1";

struct FatalSignal {
    int number;
    char const* name;
    char const* description;
};

// The position in this table is also the position in STATE.previous, so both must keep the same
// order.
constexpr std::array<FatalSignal, 5> FATAL_SIGNALS {{
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
}};

// Everything the handler touches lives here, made before any signal can arrive.
struct HandlerState {
    char path[PATH_MAX] = {};
    struct sigaction previous[FATAL_SIGNALS.size()] = {};
    std::atomic<bool> installed {false};
    // Set by the first fatal signal and never cleared, so a process writes at most one record.
    std::atomic<bool> writing {false};
    // True only if install() set up the signal stack, so that the destructor leaves a stack set by
    // other code alone.
    bool own_alt_stack = false;
};

HandlerState STATE;
// Static, because a stack must exist before the overflow that makes it necessary.
alignas(16) char ALT_STACK[64 * 1024];

// A buffered writer on a file descriptor that uses nothing but write(2).
class SignalWriter {
public:
    explicit SignalWriter(int fd)
        : m_fd(fd)
    {
    }
    ~SignalWriter() { flush(); }

    void text(char const* s)
    {
        while (*s)
            byte(*s++);
    }

    void bytes(char const* data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            byte(data[i]);
    }

    void decimal(std::int64_t value)
    {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        // Negating in unsigned arithmetic also works for the smallest value, whose magnitude does
        // not fit in int64_t: -6 becomes 6, and the sign is written separately.
        std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        // Digits come out last first, so they are collected and written backwards. The loop runs
        // at least once, so 0 gives "0".
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        if (negative)
            byte('-');
        while (n)
            byte(digits[--n]);
    }

    void hex(std::uint64_t value)
    {
        static constexpr char HEX[] = "0123456789abcdef";
        // 64 bits make at most 16 digits of 4 bits each. 0x1a2 is collected as 2, a, 1.
        char digits[16];
        int n = 0;
        do {
            digits[n++] = HEX[value & 0xF];
            value >>= 4;
        } while (value);
        text("0x");
        while (n)
            byte(digits[--n]);
    }

    void flush()
    {
        std::size_t done = 0;
        // write may take only part of the data or be interrupted, so the rest is tried again; on a
        // real error it is given up.
        while (done < m_used) {
            ssize_t w = ::write(m_fd, m_buffer + done, m_used - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
        }
        // Reset after a failure too, because byte() relies on free space after a flush.
        m_used = 0;
    }

private:
    void byte(char c)
    {
        if (m_used == sizeof m_buffer)
            flush();
        m_buffer[m_used++] = c;
    }

    int m_fd;
    char m_buffer[4096];
    std::size_t m_used = 0;
};

// Zero means unknown, for a null context or another processor type; crash_event() then leaves the
// frames as they are.
std::uint64_t interrupted_pc(void* context)
{
    auto const* uc = static_cast<ucontext_t const*>(context);
    if (!uc)
        return 0;
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void write_record(int signal, siginfo_t* info, void* context)
{
    ::unlink(STATE.path);
    // The old file is unlinked first because O_EXCL insists on creating a new one. Mode 0600 keeps
    // the record, which lists file paths, readable by its owner only.
    int fd = ::open(STATE.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    void* frames[MAX_CRASH_FRAMES];
    // This also collects the handler's own frames; crash_event() cuts them off with the help of
    // the "pc" line.
    int depth = backtrace(frames, static_cast<int>(MAX_CRASH_FRAMES));
    {
        SignalWriter out(fd);
        out.text(MAGIC);
        out.text("\nsignal ");
        out.decimal(signal);
        out.text("\ncode ");
        // May be negative, for instance when another process sent the signal.
        out.decimal(info ? info->si_code : 0);
        out.text("\naddress ");
        out.hex(info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0);
        out.text("\npc ");
        out.hex(interrupted_pc(context));
        out.text("\ntime ");
        out.decimal(now.tv_sec);
        out.text(" ");
        out.decimal(now.tv_nsec);
        out.text("\n");
        for (int i = 0; i < depth; ++i) {
            out.text("frame ");
            out.hex(reinterpret_cast<std::uint64_t>(frames[i]));
            out.text("\n");
        }
        // Must come last, since the parser takes everything after this line as mappings. They are
        // saved because libraries usually load at other addresses in the next run, where the frame
        // addresses would mean nothing.
        out.text("maps\n");
        int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char chunk[4096];
            std::size_t total = 0;
            while (total < MAX_MAPS_BYTES) {
                ssize_t r = ::read(maps, chunk, sizeof chunk);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                // Cuts the last chunk so that the total stops at exactly 512 KiB.
                auto n = std::min(static_cast<std::size_t>(r), MAX_MAPS_BYTES - total);
                out.bytes(chunk, n);
                total += n;
            }
            ::close(maps);
        }
    }
    ::fsync(fd);
    ::close(fd);
}

std::size_t index_of(int signal)
{
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i)
        if (FATAL_SIGNALS[i].number == signal)
            return i;
    return FATAL_SIGNALS.size();
}

void on_fatal_signal(int signal, siginfo_t* info, void* context)
{
    int saved_errno = errno;
    // The exchange lets exactly one thread through, even if several crash at once.
    if (!STATE.writing.exchange(true)) {
        // Without the user's consent no file is written, but the signal is still handed on below.
        if (ENABLED.load(std::memory_order_relaxed))
            write_record(signal, info, context);
    } else {
        // Another thread is writing its record: give it a moment before this one ends the process.
        timespec pause {0, 10 * 1000 * 1000};
        // 100 pauses of 10 ms, about one second in all.
        for (int i = 0; i < 100; ++i)
            nanosleep(&pause, nullptr);
    }
    // Hand the signal on: to the handler that was there before, or to the default action. It is
    // blocked while this handler runs, so it arrives as soon as the handler returns.
    auto i = index_of(signal);
    if (i < FATAL_SIGNALS.size()) {
        struct sigaction next = STATE.previous[i];
        // An ignored signal would let the raise below pass without effect, and the process has to
        // end.
        if (!(next.sa_flags & SA_SIGINFO) && next.sa_handler == SIG_IGN)
            next.sa_handler = SIG_DFL;
        sigaction(signal, &next, nullptr);
    }
    raise(signal);
    errno = saved_errno;
}

// The whole text must be a number: "0x1f" in base 16 gives 31, while "1f" without its prefix,
// "12x", an empty text or a value beyond 64 bits gives nothing.
std::optional<std::uint64_t> number(std::string_view text, int base)
{
    if (base == 16) {
        if (!text.starts_with("0x"))
            return std::nullopt;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::string hex_text(std::uint64_t value)
{
    char out[24];
    std::snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(value));
    return out;
}

struct Mapping {
    std::uint64_t start;
    std::uint64_t end;
    std::string path;
};

// Keeps only mappings that name a path. "7f10a000-7f10c000 r-xp 0 08:01 131 /usr/lib/libx.so"
// gives the two addresses and the path; a line without a "/", such as the heap's, is skipped.
std::vector<Mapping> parse_maps(std::string_view maps)
{
    std::vector<Mapping> out;
    while (!maps.empty()) {
        auto eol = maps.find('\n');
        auto line = maps.substr(0, eol);
        maps = eol == std::string_view::npos ? std::string_view() : maps.substr(eol + 1);
        // "start-end perms offset dev inode   path"
        auto dash = line.find('-');
        auto space = line.find(' ');
        auto slash = line.find('/');
        // The dash must lie before the first space, otherwise it belongs to permissions such as
        // "r--p" and not to the address range.
        if (dash == std::string_view::npos || space == std::string_view::npos || slash == std::string_view::npos
            || dash > space)
            continue;
        auto start = number("0x" + std::string(line.substr(0, dash)), 16);
        auto end = number("0x" + std::string(line.substr(dash + 1, space - dash - 1)), 16);
        if (!start || !end)
            continue;
        // From the first "/" to the end of the line, so paths with spaces stay whole.
        out.push_back({*start, *end, std::string(line.substr(slash))});
    }
    return out;
}

}

std::unique_ptr<CrashHandlers> CrashHandlers::install(std::filesystem::path const& file)
{
    auto const& text = file.native();
    // The path is copied with its closing zero byte, so it must be shorter than the buffer. An
    // empty path means that no record is wanted.
    if (text.empty() || text.size() >= sizeof STATE.path)
        return nullptr;
    // The unwinder loads its library on first use; that must not happen inside a handler.
    void* warm[2];
    (void)backtrace(warm, 2);

    // A second install only changes the path. Registering again would store this handler as its
    // own predecessor, and handing a signal on would lead back here.
    bool was_installed = STATE.installed.exchange(true);
    std::memcpy(STATE.path, text.c_str(), text.size() + 1);
    if (!was_installed) {
        // A thread whose stack overflowed has no room left for a handler: give the main thread a
        // stack of its own for signals.
        stack_t current {};
        // Applies to the calling thread only, and only if it has no signal stack yet.
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            stack_t alt {};
            alt.ss_sp = ALT_STACK;
            alt.ss_size = sizeof ALT_STACK;
            STATE.own_alt_stack = sigaltstack(&alt, nullptr) == 0;
        }
        for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
            struct sigaction action {};
            action.sa_sigaction = on_fatal_signal;
            // SA_ONSTACK makes the handler use the signal stack where there is one; SA_SIGINFO
            // gives it the code, the address and the context.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            sigaction(FATAL_SIGNALS[i].number, &action, &STATE.previous[i]);
        }
    }
    return std::unique_ptr<CrashHandlers>(new CrashHandlers());
}

CrashHandlers::~CrashHandlers()
{
    // The first object destroyed restores the old handlers; a later one finds the flag cleared and
    // does nothing.
    if (!STATE.installed.exchange(false))
        return;
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i)
        sigaction(FATAL_SIGNALS[i].number, &STATE.previous[i], nullptr);
    // Done after the handlers are restored, so none of them still counts on this stack.
    if (STATE.own_alt_stack) {
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        STATE.own_alt_stack = false;
    }
}

std::expected<CrashRecord, std::string> parse_crash(std::string_view text)
{
    // Each call cuts one line off the front of text, so at the "maps" line text already holds just
    // the mappings. A last line without a line break counts too.
    auto next_line = [&]() -> std::optional<std::string_view> {
        if (text.empty())
            return std::nullopt;
        auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        return line;
    };
    auto first = next_line();
    if (!first || *first != MAGIC)
        return std::unexpected(std::string("not a crash record"));
    CrashRecord record;
    bool has_signal = false;
    while (auto line = next_line()) {
        if (*line == "maps") {
            record.maps = std::string(text.substr(0, MAX_MAPS_BYTES));
            break;
        }
        auto space = line->find(' ');
        auto key = line->substr(0, space);
        auto value = space == std::string_view::npos ? std::string_view() : line->substr(space + 1);
        if (key == "signal") {
            auto n = number(value, 10);
            // Without a usable signal number the record is refused; damaged values in the other
            // lines only leave a default.
            if (!n || *n > 128)
                return std::unexpected("bad signal line: " + std::string(value.substr(0, 40)));
            record.signal = static_cast<int>(*n);
            has_signal = true;
        } else if (key == "code") {
            // Negative codes (sent by a process) are kept as they are.
            int code = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
            if (ec == std::errc() && end == value.data() + value.size())
                record.code = code;
        } else if (key == "address") {
            record.address = number(value, 16).value_or(0);
        } else if (key == "pc") {
            record.pc = number(value, 16).value_or(0);
        } else if (key == "time") {
            auto gap = value.find(' ');
            record.seconds = static_cast<std::int64_t>(number(value.substr(0, gap), 10).value_or(0));
            // The remainder keeps the fraction below one second, whatever the file says.
            if (gap != std::string_view::npos)
                record.nanos = static_cast<std::int64_t>(number(value.substr(gap + 1), 10).value_or(0) % 1000000000);
        } else if (key == "frame" && record.frames.size() < MAX_CRASH_FRAMES) {
            if (auto address = number(value, 16))
                record.frames.push_back(*address);
        }
    }
    // A record cut short before its signal line ends up here.
    if (!has_signal)
        return std::unexpected(std::string("the record names no signal"));
    return record;
}

// Three outcomes: an empty optional when no file exists, the record, or an error text. Once the
// file has been opened it is removed in every case.
std::expected<std::optional<CrashRecord>, std::string> take_crash(std::filesystem::path const& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
        return std::optional<CrashRecord>();
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return std::unexpected("cannot open " + file.string());
        // One byte more than allowed, so that an oversized file is noticed without reading all of
        // it.
        text.resize(MAX_RECORD_BYTES + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    // Removed before parsing, so that a damaged record is not met again at every start.
    std::filesystem::remove(file, ec);
    if (text.size() > MAX_RECORD_BYTES)
        return std::unexpected("the crash record is larger than " + std::to_string(MAX_RECORD_BYTES) + " bytes");
    auto record = parse_crash(text);
    if (!record)
        return std::unexpected(record.error());
    return std::optional<CrashRecord>(std::move(*record));
}

json crash_event(CrashRecord const& record, std::string_view executable)
{
    auto maps = parse_maps(record.maps);
    // Each library's load address: the lowest start among its mappings.
    std::map<std::string, std::uint64_t> bases;
    for (auto const& m : maps) {
        auto [it, fresh] = bases.emplace(m.path, m.start);
        // A library has several mappings: starts of 0x9000 and 0x7000 give the base 0x7000,
        // whatever their order.
        if (!fresh)
            it->second = std::min(it->second, m.start);
    }

    // The frames before the interrupted one belong to the handler itself.
    std::vector<std::uint64_t> addresses = record.frames;
    if (record.pc != 0) {
        auto at = std::ranges::find(addresses, record.pc);
        // With frames h1, h2, pc, caller the first two go and pc, caller remain. If the unwinder
        // missed the interrupted place, it is put in front instead.
        if (at != addresses.end())
            addresses.erase(addresses.begin(), at);
        else
            addresses.insert(addresses.begin(), record.pc);
    }

    json frames = json::array();
    // The unwinder lists the innermost call first, the event format wants it last, so the list is
    // walked backwards.
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
        json frame {{"instruction_addr", hex_text(*it)}};
        // The end address is exclusive. A frame outside all mappings keeps just its address.
        auto m = std::ranges::find_if(maps, [&](Mapping const& m) { return *it >= m.start && *it < m.end; });
        if (m != maps.end()) {
            auto name = m->path.substr(m->path.rfind('/') + 1);
            frame["package"] = valid_text(m->path);
            frame["module"] = gw_telemetry::scrub_text(valid_text(name));
            frame["image_addr"] = hex_text(bases[m->path]);
            // Only code from the program's own file counts as the application's; with an empty
            // executable no frame does.
            frame["in_app"] = !executable.empty() && m->path == executable;
        }
        frames.push_back(std::move(frame));
    }

    auto fatal = std::ranges::find_if(FATAL_SIGNALS, [&](FatalSignal const& s) { return s.number == record.signal; });
    // A number outside the table, say 31, is reported as "signal 31" with the text "Fatal signal".
    std::string name = fatal != FATAL_SIGNALS.end() ? fatal->name : "signal " + std::to_string(record.signal);
    std::string value = fatal != FATAL_SIGNALS.end() ? fatal->description : "Fatal signal";
    // An abort is raised by the program and has no faulting address. A null access reads
    // "Segmentation fault at 0x0".
    if (record.signal != SIGABRT)
        value += " at " + hex_text(record.address);

    json exception {
        {"type", name},
        {"value", value},
        {"mechanism",
            {{"type", "signalhandler"}, {"handled", false},
                {"meta", {{"signal", {{"number", record.signal}, {"code", record.code}, {"name", name}}}}}}},
        {"stacktrace", {{"frames", std::move(frames)}}},
    };
    // The time of the crash itself; capture() keeps a timestamp that is already there and would
    // otherwise put in the time of the restart.
    auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(record.seconds) + std::chrono::nanoseconds(record.nanos)));
    return json {
        {"level", "fatal"},
        {"platform", "native"},
        {"timestamp", rfc3339(at)},
        {"exception", {{"values", json::array({std::move(exception)})}}},
    };
}

std::string executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty result makes crash_event() mark every mapped frame as not the application's.
    return ec ? std::string() : path.string();
}

}

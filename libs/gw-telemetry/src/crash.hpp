// Native crashes: fatal signals leave a record in a file, written with nothing but system calls so
// that the handler is safe on a broken heap; the next start reads it back and turns it into an
// event. The record holds the signal, the faulting and interrupted addresses, the time, the return
// addresses of the failing thread and the process's memory map (to place each address in its
// library).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw_telemetry::detail {

inline constexpr std::size_t MAX_CRASH_FRAMES = 64;

struct CrashRecord {
    int signal = 0;
    int code = 0;
    std::uint64_t address = 0; // the faulting address the kernel reported
    std::uint64_t pc = 0;      // where the failing thread was interrupted
    std::int64_t seconds = 0;  // wall-clock time of the crash
    std::int64_t nanos = 0;
    std::vector<std::uint64_t> frames; // innermost first, as the unwinder gave them
    std::string maps;                  // the text of /proc/self/maps at the crash
};

// The fatal-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). While the object lives, a
// fatal signal writes its record to `file` (mode 0600, replacing an older one) when ENABLED is set,
// then hands the signal to the handler that was there before (by default: the process ends). One
// set per process; installing again replaces the file. Main thread.
class CrashHandlers {
public:
    static std::unique_ptr<CrashHandlers> install(std::filesystem::path const& file);
    ~CrashHandlers();
    CrashHandlers(CrashHandlers const&) = delete;
    CrashHandlers& operator=(CrashHandlers const&) = delete;

private:
    CrashHandlers() = default;
};

std::expected<CrashRecord, std::string> parse_crash(std::string_view text);

// Reads the record in `file` and removes the file (also when it does not parse, so that a bad
// record is not met again). Nothing when there is no file.
std::expected<std::optional<CrashRecord>, std::string> take_crash(std::filesystem::path const& file);

// The event of a crash: level fatal, the signal as the exception, the failing thread's frames
// (outermost first) placed in their libraries. `executable` marks the program's own frames in-app.
nlohmann::json crash_event(CrashRecord const& record, std::string_view executable);

// The path of the running program, or empty.
std::string executable_path();

}

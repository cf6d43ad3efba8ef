/*
 * Follows a crash from signal to event. Real signals are raised in forked children that install
 * the handlers, while the parent waits, checks how the child died and reads the record from the
 * file both know. Parsing, taking and event building are also checked without a crash, on
 * hand-written input. In a child the default dispositions come before install, which takes over
 * from whatever is there, and ENABLED is set before the signal is raised.
 */
#include "crash.hpp"

#include "gw_telemetry/gw_telemetry.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using nlohmann::json;
using gw_telemetry::detail::CrashRecord;

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/gw-telemetry-crash-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The signal is raised rather than provoked (a write through a null pointer, a division by zero):
// a build with the sanitizers stops such a fault before any signal fires, and the handler would go
// untested there.
// The handlers hand a signal on to what was there before them: the default disposition, which
// ends the process by the signal. A build with the sanitizers has its own reporter there, which
// would end the child by exiting instead, so the child starts from the defaults.
void default_dispositions()
{
    for (int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL})
        ::signal(signal, SIG_DFL);
}

void crash_with(int signal)
{
    if (signal == SIGABRT)
        std::abort();
    raise(signal);
}

TEST(CrashHandlers, AFatalSignalLeavesARecordWhileReportsAreAllowed)
{
    struct Row {
        char const* name;
        int signal;
        bool enabled;
    };
    Row const rows[] = {
        {"a segmentation fault", SIGSEGV, true},
        {"an abort", SIGABRT, true},
        {"an arithmetic fault", SIGFPE, true},
        {"a bus error raised by the program", SIGBUS, true},
        {"crash reports refused", SIGSEGV, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh directory for each row, so that the row with reports refused cannot find a
        // record left by an earlier one.
        TempDir dir;
        auto file = dir.path() / "crash.pending";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child has its own copy of memory, so what it sets does not reach the parent. It must
        // leave by the signal or by _exit: a normal return would run the TempDir destructor and
        // delete the directory before the parent reads the file. Code 3 means the install failed,
        // code 4 that the signal did not end the process.
        if (child == 0) {
            default_dispositions();
            gw_telemetry::ENABLED = row.enabled;
            auto handlers = gw_telemetry::detail::CrashHandlers::install(file);
            if (!handlers)
                _exit(3);
            crash_with(row.signal);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The signal still ends the process the way it would have without the handler.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), row.signal);

        // The result has two layers: the outer one holds an error for a bad record, the inner one
        // is empty when there is no file. With reports refused, the outer one must succeed and the
        // inner one be empty.
        auto taken = gw_telemetry::detail::take_crash(file);
        ASSERT_TRUE(taken) << taken.error();
        if (!row.enabled) {
            EXPECT_FALSE(*taken);
            continue;
        }
        ASSERT_TRUE(*taken);
        auto const& record = **taken;
        EXPECT_EQ(record.signal, row.signal);
        EXPECT_NE(record.pc, 0u);
        EXPECT_FALSE(record.frames.empty());
        EXPECT_NE(record.maps.find("/"), std::string::npos);
        // 1700000000 falls in November 2023. A clock counting from boot would give a far smaller
        // number, so this tells wall-clock time apart from it.
        EXPECT_GT(record.seconds, 1700000000);
        // Taken once: the file is gone.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST(CrashHandlers, TheRecordIsPrivate)
{
    TempDir dir;
    auto file = dir.path() / "crash.pending";
    // Opening an existing file with O_CREAT keeps its old mode, so this 0644 file would stay
    // readable by others if the handler relied on the creation mode alone. The child clears its
    // umask so that 0600 can come only from the handler.
    std::ofstream(file) << "an older record";
    ::chmod(file.c_str(), 0644);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        default_dispositions();
        ::umask(0);
        gw_telemetry::ENABLED = true;
        auto handlers = gw_telemetry::detail::CrashHandlers::install(file);
        crash_with(SIGSEGV);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The mode has to be read before take_crash, which removes the file.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto taken = gw_telemetry::detail::take_crash(file);
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->signal, SIGSEGV);
}

TEST(CrashRecord, ParsesWhatTheHandlerWrites)
{
    std::string frames;
    // Six lines more than MAX_CRASH_FRAMES. The decimal digits are read back as hexadecimal: i =
    // 10 gives the text 0x1010, so the expected frames below go through stoull with base 16.
    for (int i = 0; i < 70; ++i)
        frames += "frame 0x" + std::to_string(1000 + i) + "\n";
    struct Row {
        char const* name;
        std::string text;
        std::expected<CrashRecord, std::string> expected;
    };
    // Of the lines after the heading only the signal is required; the others may be absent and
    // leave their fields at the defaults, as the negative code row shows for the address, time and
    // maps.
    Row const rows[] = {
        {"a whole record",
            "kestrane-crash 1\nsignal 11\ncode 1\naddress 0x10\npc 0x2000\ntime 1714564800 5\nframe 0x1\nframe 0x2000\n"
            "frame 0x3000\nmaps\n1000-2000 r-xp 00000000 08:01 1 /usr/bin/app\n",
            CrashRecord {.signal = 11, .code = 1, .address = 0x10, .pc = 0x2000, .seconds = 1714564800, .nanos = 5,
                .frames = {0x1, 0x2000, 0x3000}, .maps = "1000-2000 r-xp 00000000 08:01 1 /usr/bin/app\n"}},
        {"a negative code from another process", "kestrane-crash 1\nsignal 6\ncode -6\n",
            CrashRecord {.signal = 6, .code = -6}},
        {"at most 64 frames", "kestrane-crash 1\nsignal 11\n" + frames, [] {
             CrashRecord r {.signal = 11};
             // The first 64 are kept, 0x1000 to 0x1063; 0x1064 to 0x1069 are dropped. These are
             // the outermost, as the record lists the innermost first.
             for (int i = 0; i < 64; ++i)
                 r.frames.push_back(std::stoull(std::to_string(1000 + i), nullptr, 16));
             return r;
         }()},
        {"another file", "{\"crash_reports\": true}", std::unexpected(std::string("not a crash record"))},
        {"a record cut before its signal", "kestrane-crash 1\ncode 1\n",
            std::unexpected(std::string("the record names no signal"))},
        {"a signal that is not a number", "kestrane-crash 1\nsignal eleven\n",
            std::unexpected(std::string("bad signal line: eleven"))},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = gw_telemetry::detail::parse_crash(row.text);
        ASSERT_EQ(record.has_value(), row.expected.has_value()) << (record ? "" : record.error());
        if (!record) {
            EXPECT_EQ(record.error(), row.expected.error());
            continue;
        }
        EXPECT_EQ(record->signal, row.expected->signal);
        EXPECT_EQ(record->code, row.expected->code);
        EXPECT_EQ(record->address, row.expected->address);
        EXPECT_EQ(record->pc, row.expected->pc);
        EXPECT_EQ(record->seconds, row.expected->seconds);
        EXPECT_EQ(record->nanos, row.expected->nanos);
        EXPECT_EQ(record->frames, row.expected->frames);
        EXPECT_EQ(record->maps, row.expected->maps);
    }
}

TEST(CrashRecord, ABadRecordIsTakenAwayToo)
{
    TempDir dir;
    auto file = dir.path() / "crash.pending";
    std::ofstream(file) << "garbage";
    auto taken = gw_telemetry::detail::take_crash(file);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "not a crash record");
    EXPECT_FALSE(std::filesystem::exists(file));
    auto again = gw_telemetry::detail::take_crash(file);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// The two frames before the one equal to pc are dropped, and the other four are reversed and
// looked up in the maps. 0x401234 lies in the mapping from 0x401000, yet its image_addr is
// 0x400000, where the first mapping of the same file starts. 0x9999 lies in no mapping and keeps
// only its address.
TEST(CrashEvent, FramesOutermostFirstInTheirLibraries)
{
    CrashRecord record {
        .signal = SIGSEGV,
        .code = 1,
        .address = 0,
        .pc = 0x401234,
        .seconds = 1714564800,
        .nanos = 123000000,
        // The handler's own frames come before the interrupted one.
        .frames = {0x7f0000001111, 0x7f0000002222, 0x401234, 0x402000, 0x7f0000003333, 0x9999},
        .maps = "00400000-00401000 r--p 00000000 08:01 10 /opt/kestrane/vozozor_gateway_app\n"
                "00401000-00403000 r-xp 00001000 08:01 10 /opt/kestrane/vozozor_gateway_app\n"
                "7f0000000000-7f0000002000 r--p 00000000 08:01 11 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                "7f0000002000-7f0000004000 r-xp 00002000 08:01 11 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                "7ffd00000000-7ffd00001000 rw-p 00000000 00:00 0 [stack]\n",
    };
    auto event = gw_telemetry::detail::crash_event(record, "/opt/kestrane/vozozor_gateway_app");
    auto expected = json::parse(R"({
      "level": "fatal", "platform": "native", "timestamp": "2024-05-01T12:00:00.123Z",
      "exception": {"values": [{
        "type": "SIGSEGV", "value": "Segmentation fault at 0x0",
        "mechanism": {"type": "signalhandler", "handled": false,
                      "meta": {"signal": {"number": 11, "code": 1, "name": "SIGSEGV"}}},
        "stacktrace": {"frames": [
          {"instruction_addr": "0x9999"},
          {"instruction_addr": "0x7f0000003333", "package": "/usr/lib/x86_64-linux-gnu/libc.so.6", "module": "libc.so.6",
           "image_addr": "0x7f0000000000", "in_app": false},
          {"instruction_addr": "0x402000", "package": "/opt/kestrane/vozozor_gateway_app", "module": "vozozor_gateway_app",
           "image_addr": "0x400000", "in_app": true},
          {"instruction_addr": "0x401234", "package": "/opt/kestrane/vozozor_gateway_app", "module": "vozozor_gateway_app",
           "image_addr": "0x400000", "in_app": true}
        ]}
      }]}
    })");
    EXPECT_EQ(event, expected) << event.dump(2);

    // An abort names no faulting address.
    record.signal = SIGABRT;
    record.frames.clear();
    // With no frames and a pc of 0, the event still has a frame list, and it is empty: the zero pc
    // is not turned into a frame.
    record.pc = 0;
    event = gw_telemetry::detail::crash_event(record, "");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "Aborted");
    EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"], json::array());
}

}

/*
 * Runs shells on pseudo-terminals and carries their bytes to and from clients over framed sockets.
 * A request finds or spawns a session under the registry's mutex, and once the reply is written
 * the raw socket is handed to that session. Each session has its own strand, where its two loops
 * and those of its attachments take turns, so their state needs no lock. Output goes from the
 * terminal into a replay buffer and on to the current attachment's queue, whose size can pause the
 * reading. A session ends when its shell has been reaped and its output read, in either order.
 */
#include "pty_methods.hpp"

#include "hub.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "methods.hpp"
#include "try.hpp"

extern char** environ;

namespace gw::pty {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using json = nlohmann::json;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kResize = 1;
constexpr std::uint8_t kExit = 2;
constexpr std::uint8_t kRestore = 4;
constexpr std::uint8_t kReady = 5;

constexpr std::size_t kReadChunk = 64 * 1024;
// Output waiting for a slow client: above the high mark the shell's output is not read (the
// shell then blocks on its terminal), below the low mark reading goes on.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = 256 * 1024;
// What is read after the shell exited, at most: a program it left behind may go on writing.
constexpr std::size_t kDrainLimit = 16 << 20;
constexpr auto kKillAfter = std::chrono::seconds(3);

std::shared_ptr<spdlog::logger> const& log()
{
    static auto const logger_ = logger("gw.pty");
    return logger_;
}

// Completion handler of the co_spawn calls here. A loop that returns normally passes a null
// pointer; one that throws would leave no trace without this.
void log_failure(std::exception_ptr error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        log()->error("terminal task failed: {}", e.what());
    }
}

// Big-endian: 300 is 0x012c and goes out as the bytes 01 2c.
void put_u16(std::string& out, std::uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

std::uint32_t get_u32(char const* p)
{
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set the higher bits. The bytes 00 01 00 02 give 65538.
    auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Session and Attachment hold each other, so the Attachment members that call into the session are
// defined after Session is complete.
class Session;

// One client connection attached to a session, after its reply: frames in, frames out.
class Attachment final : public std::enable_shared_from_this<Attachment> {
public:
    // The leftover bytes become the start of the input buffer, so frames sent right behind the
    // request line are parsed before the first read from the socket.
    Attachment(std::shared_ptr<Session> session, Strand strand, asio::local::stream_protocol::socket socket,
        std::string leftover)
        : m_session(std::move(session))
        , m_strand(strand)
        , m_socket(std::move(socket))
        , m_in(std::move(leftover))
        , m_wake(strand)
    {
    }

    void start();
    // Call on the strand. Frames queued before start() simply wait for the write loop. Once the
    // attachment is closed or closing, a frame is dropped without notice.
    void send(std::string frame)
    {
        if (m_closed || m_closing)
            return;
        m_queued += frame.size();
        m_out.push_back(std::move(frame));
        // Cancelling the timer is the signal to an idle write loop. If nothing waits on it, the
        // loop is busy writing and looks at the queue again by itself.
        m_wake.cancel();
    }
    // Includes the frames of a write still in progress, because the count falls only when that
    // write is complete.
    std::size_t queued() const { return m_queued; }
    // What is queued already still goes out, but later calls to send() do nothing, so the last
    // frame has to be sent before this.
    void close_after_flush()
    {
        m_closing = true;
        m_wake.cancel();
    }
    // Drops what is still queued. Closing the socket ends a pending read or write with an error,
    // and the cancel wakes an idle write loop, so both loops come to an end.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        std::error_code ignored;
        m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
        m_socket.close(ignored);
        m_wake.cancel();
    }

private:
    // Both loops take a shared pointer to the object they run on: the coroutine frame keeps it,
    // and with it the object, until the loop returns.
    asio::awaitable<void> read_loop(std::shared_ptr<Attachment> self);
    asio::awaitable<void> write_loop(std::shared_ptr<Attachment> self);

    std::shared_ptr<Session> m_session; // dropped when the attachment ends
    Strand m_strand;
    asio::local::stream_protocol::socket m_socket;
    std::string m_in;
    // A deque, because push_back leaves the existing strings where they are: a running write
    // points into them while send() adds more.
    std::deque<std::string> m_out;
    std::size_t m_queued = 0;
    // Used as a condition variable: it is set never to expire, and only a cancel ends the wait.
    asio::steady_timer m_wake;
    bool m_closing = false;
    bool m_closed = false;
};

// Shared by all threads, with the mutex guarding every member. A session is listed from its spawn
// in pty_attach() until its finish().
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::uint64_t next_session = 1;
    std::uint64_t next_attachment = 1;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// A shell on a pseudo-terminal; everything of it runs on its strand.
class Session final : public std::enable_shared_from_this<Session> {
public:
    Session(Strand strand, std::string id, std::optional<std::string> chat, std::string shell, pid_t pid, int master,
        int pidfd, std::uint16_t cols, std::uint16_t rows)
        : m_strand(strand)
        , m_id(std::move(id))
        , m_chat(std::move(chat))
        , m_shell(std::move(shell))
        , m_pid(pid)
        , m_master(strand, master)
        , m_pidfd(strand, pidfd)
        , m_room(strand)
        , m_kill(strand)
        , m_cols(cols)
        , m_rows(rows)
    {
    }

    // These four are set in the constructor and never change, so other threads may read them
    // without going through the strand.
    std::string const& id() const { return m_id; }
    std::optional<std::string> const& chat() const { return m_chat; }
    std::string const& shell() const { return m_shell; }
    pid_t pid() const { return m_pid; }

    // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
    // owns the object.
    void start()
    {
        auto self = shared_from_this();
        asio::co_spawn(m_strand, output_loop(self), log_failure);
        asio::co_spawn(m_strand, exit_watch(self), log_failure);
    }

    // Any thread.
    void attach(RawStream raw, bool restore)
    {
        asio::post(m_strand, [self = shared_from_this(), raw = std::move(raw), restore]() mutable {
            self->attach_here(std::move(raw), restore);
        });
    }

    // Any thread: SIGHUP to the shell's process group, SIGKILL when it has not gone soon after.
    void hang_up()
    {
        asio::post(m_strand, [self = shared_from_this()] {
            if (self->m_exited)
                return;
            ::kill(-self->m_pid, SIGHUP);
            // Setting the expiry cancels an earlier wait, so a repeated hang_up() starts the grace
            // period again. The handler checks m_exited as well, since it may already be queued
            // when exit_watch() cancels the timer.
            self->m_kill.expires_after(kKillAfter);
            self->m_kill.async_wait([self](std::error_code ec) {
                if (!ec && !self->m_exited)
                    ::kill(-self->m_pid, SIGKILL);
            });
        });
    }

    // On the strand.
    asio::awaitable<void> input(std::string_view bytes)
    {
        if (m_finished)
            co_return;
        // The caller waits until the terminal has taken all the bytes. Meanwhile read_loop() reads
        // nothing more from its client, so a program that ignores its input slows the sender
        // instead of filling memory.
        co_await asio::async_write(m_master, asio::buffer(bytes), as_tuple(use_awaitable));
    }

    void resize(std::uint16_t cols, std::uint16_t rows)
    {
        if (m_finished)
            return;
        struct winsize size {};
        size.ws_col = cols;
        size.ws_row = rows;
        // The size is remembered only when the kernel accepted it, since a later restore frame
        // reports these values.
        if (::ioctl(m_master.native_handle(), TIOCSWINSZ, &size) == 0) {
            m_cols = cols;
            m_rows = rows;
        }
    }

    // Both loops of an attachment call this when they end. The pointer comparison turns the second
    // call into nothing, and likewise a call from an attachment that has been replaced.
    void detached(Attachment const* attachment)
    {
        if (m_attached.get() == attachment) {
            m_attached.reset();
            // Wakes output_loop() if it was paused for this client; with nobody attached, output
            // goes only to the replay buffer.
            m_room.cancel();
            // Only a chat's shell can be joined again: a machine's plain shell ends with its last
            // attachment, as a shell does when its terminal window closes, instead of piling up.
            if (!m_chat)
                hang_up();
        }
    }

    // Called after each completed write. The gap between the marks keeps reading from stopping and
    // starting with every frame: paused above 1 MiB, it resumes below 256 KiB.
    void drained(Attachment const* attachment)
    {
        if (m_attached.get() == attachment && attachment->queued() < kLowWater)
            m_room.cancel();
    }

private:
    void attach_here(RawStream raw, bool restore)
    {
        // A newer attachment replaces the one before it.
        if (m_attached) {
            // The old attachment's loops will still call detached(), but by then m_attached no
            // longer points to it, so its end does not affect the session.
            m_attached->close();
            m_attached.reset();
        }
        std::error_code ec;
        // The socket arrives bound to the connection's executor. Releasing the descriptor and
        // assigning it to a new socket moves it to this session's strand.
        auto const fd = raw.socket.release(ec);
        if (ec)
            return;
        asio::local::stream_protocol::socket socket(m_strand);
        socket.assign(asio::local::stream_protocol(), fd, ec);
        // After release() no object owns the descriptor, so it has to be closed by hand here.
        if (ec) {
            ::close(fd);
            return;
        }
        auto attachment = std::make_shared<Attachment>(shared_from_this(), m_strand, std::move(socket), std::move(raw.leftover));
        if (restore) {
            std::string size;
            // The size goes first so that the client can set up its screen before the replayed
            // output reaches it.
            put_u16(size, m_cols);
            put_u16(size, m_rows);
            attachment->send(frame(kRestore, size));
            if (!m_replay.empty())
                attachment->send(frame(kData, m_replay));
            attachment->send(frame(kReady, {}));
        } else {
            // A fresh shell: live from here, with what it wrote before the client came.
            attachment->send(frame(kReady, {}));
            if (!m_replay.empty())
                attachment->send(frame(kData, m_replay));
        }
        // Possible when pty_attach() found the session just before finish() removed it. The client
        // then gets the replay and the exit code, and m_attached stays empty because finish() will
        // not run its body again.
        if (m_finished) {
            attachment->send(exit_frame());
            attachment->close_after_flush();
        } else {
            m_attached = attachment;
        }
        attachment->start();
    }

    // The code is big-endian: 137 gives the payload 00 00 00 89.
    std::string exit_frame() const
    {
        std::string code;
        code += static_cast<char>((m_code >> 24) & 0xff);
        code += static_cast<char>((m_code >> 16) & 0xff);
        code += static_cast<char>((m_code >> 8) & 0xff);
        code += static_cast<char>(m_code & 0xff);
        return frame(kExit, code);
    }

    void deliver(std::string_view bytes)
    {
        m_replay.append(bytes);
        // Trimming only at twice the limit saves moving the buffer on every read. It grows to 512
        // KiB, and the read that passes this cuts it back to the newest 256 KiB.
        if (m_replay.size() > 2 * kReplayBytes)
            m_replay.erase(0, m_replay.size() - kReplayBytes);
        if (m_attached)
            m_attached->send(frame(kData, bytes));
    }

    void drain(std::vector<char>& buffer)
    {
        std::error_code ec;
        // Without this, read_some() would wait for more output for as long as another process
        // keeps the terminal open. Now it fails when nothing is left, which ends the loop.
        m_master.non_blocking(true, ec);
        std::size_t total = 0;
        // The limit is tested before each read, so the last one may go past it by less than one
        // buffer.
        while (!ec && total < kDrainLimit) {
            auto const n = m_master.read_some(asio::buffer(buffer), ec);
            if (n > 0)
                deliver({ buffer.data(), n });
            total += n;
        }
    }

    // Reads the terminal until it fails or the shell has exited; in the latter case drain()
    // collects the rest. Attached or not, it keeps reading, so a shell without a client does not
    // block.
    asio::awaitable<void> output_loop([[maybe_unused]] std::shared_ptr<Session> self)
    {
        std::vector<char> buffer(kReadChunk);
        while (true) {
            if (m_exited) {
                drain(buffer);
                break;
            }
            auto [ec, n] = co_await m_master.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
            if (n > 0)
                deliver({ buffer.data(), n });
            // exit_watch() cancelled the read: go round once more, so that drain() runs before the
            // loop ends.
            if (ec == asio::error::operation_aborted && m_exited)
                continue;
            // EIO once no process has the terminal open any more.
            if (ec)
                break;
            // The condition is tested again after each wake, because the wait can end through a
            // drained queue, a detached client or the shell's exit.
            while (m_attached && m_attached->queued() > kHighWater && !m_exited) {
                m_room.expires_at(std::chrono::steady_clock::time_point::max());
                co_await m_room.async_wait(as_tuple(use_awaitable));
            }
        }
        m_output_done = true;
        finish();
    }

    asio::awaitable<void> exit_watch([[maybe_unused]] std::shared_ptr<Session> self)
    {
        // A pidfd becomes readable when its process ends, so the exit can be awaited like any
        // descriptor and waitpid() below does not block.
        co_await m_pidfd.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
        int status = 0;
        if (::waitpid(m_pid, &status, 0) == m_pid) {
            // A normal exit keeps its status; death by a signal becomes 128 plus its number, so
            // SIGKILL (9) is reported as 137.
            if (WIFEXITED(status))
                m_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                m_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
        }
        // Nothing suspends between waitpid() and this line, so hang_up(), on the same strand,
        // cannot signal a pid that has been reaped and might belong to another process.
        m_exited = true;
        m_kill.cancel();
        // The reader takes what the shell wrote last, then stops.
        std::error_code ignored;
        m_master.cancel(ignored);
        // A reader paused for a slow client is released too, so the last output is queued even
        // above the high mark.
        m_room.cancel();
        finish();
    }

    // Both loops call this at their end, and only the call that finds both done goes on. That puts
    // the exit frame behind the last output.
    void finish()
    {
        if (!m_exited || !m_output_done || m_finished)
            return;
        m_finished = true;
        log()->info("terminal {} ended with {}", m_id, m_code);
        if (m_attached) {
            m_attached->send(exit_frame());
            m_attached->close_after_flush();
            // Breaks the reference cycle between session and attachment. The attachment's own
            // loops keep it alive until its queue is written.
            m_attached.reset();
        }
        std::error_code ignored;
        m_master.close(ignored);
        m_pidfd.close(ignored);
        auto& r = registry();
        std::scoped_lock lock(r.mutex);
        // This may drop the registry's reference, but the calling loop holds its own, so the
        // object outlives the call. It also frees a place under kMaxSessions.
        r.sessions.erase(m_id);
    }

    Strand m_strand;
    std::string m_id;
    std::optional<std::string> m_chat;
    std::string m_shell;
    pid_t m_pid;
    asio::posix::stream_descriptor m_master;
    asio::posix::stream_descriptor m_pidfd;
    asio::steady_timer m_room;
    asio::steady_timer m_kill;
    std::uint16_t m_cols;
    std::uint16_t m_rows;
    // The newest output, kept whether or not a client is attached.
    std::string m_replay;
    // The one attachment that receives output; empty while no client is there.
    std::shared_ptr<Attachment> m_attached;
    std::uint32_t m_code = 0;
    bool m_exited = false;
    bool m_output_done = false;
    bool m_finished = false;
};

void Attachment::start()
{
    auto self = shared_from_this();
    asio::co_spawn(m_strand, read_loop(self), log_failure);
    asio::co_spawn(m_strand, write_loop(self), log_failure);
}

// Parses frames out of m_in and passes them on one at a time. Only this loop changes m_in, so the
// payload view stays valid while input() is awaited.
asio::awaitable<void> Attachment::read_loop([[maybe_unused]] std::shared_ptr<Attachment> self)
{
    std::vector<char> buffer(kReadChunk);
    // Offset of the first unparsed byte. Consumed frames are erased together after the inner loop,
    // not one by one.
    std::size_t start = 0;
    while (!m_closed) {
        // Every whole frame that has arrived.
        while (m_in.size() - start >= 5) {
            auto const kind = static_cast<std::uint8_t>(m_in[start]);
            auto const length = get_u32(m_in.data() + start + 1);
            // Tested on the header alone, so an oversized frame is refused before its payload is
            // collected.
            if (length > kMaxInputFrame) {
                log()->warn("terminal input frame of {} bytes refused; closing the attachment", length);
                close();
                break;
            }
            // The frame is not complete yet: with a length of 10 and 12 bytes present, 15 are
            // needed, so the loop reads on.
            if (m_in.size() - start < 5 + std::size_t { length })
                break;
            std::string_view const payload(m_in.data() + start + 5, length);
            if (kind == kData && !payload.empty())
                co_await m_session->input(payload);
            else if (kind == kResize && length == 4) {
                auto const b = [&](int i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(payload[i])); };
                m_session->resize(static_cast<std::uint16_t>((b(0) << 8) | b(1)), static_cast<std::uint16_t>((b(2) << 8) | b(3)));
            }
            // Frames of another kind, empty input and a resize that is not 4 bytes long are
            // skipped over by their length.
            start += 5 + length;
        }
        // close() may also have been called while input() was awaited, for instance by a newer
        // attachment.
        if (m_closed)
            break;
        m_in.erase(0, start);
        start = 0;
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        m_in.append(buffer.data(), n);
        if (ec)
            break;
    }
    // The client went: the session goes on without it.
    m_session->detached(this);
    close();
}

// Sends queued frames in order and sleeps while there are none. Closing is considered only with an
// empty queue, which is what lets close_after_flush() deliver the exit frame.
asio::awaitable<void> Attachment::write_loop([[maybe_unused]] std::shared_ptr<Attachment> self)
{
    std::vector<asio::const_buffer> batch;
    while (!m_closed) {
        if (m_out.empty()) {
            if (m_closing) {
                std::error_code ignored;
                m_socket.shutdown(asio::socket_base::shutdown_send, ignored);
                break;
            }
            m_wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await m_wake.async_wait(as_tuple(use_awaitable));
            continue;
        }
        // Everything queued goes out in one gathered write.
        batch.clear();
        // Fixed before the wait, because send() may append during the write and exactly the
        // written frames must be removed afterwards. With 100 frames queued, 64 go out now and 36
        // or more in the next round.
        std::size_t const count = std::min<std::size_t>(m_out.size(), 64);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i) {
            batch.emplace_back(asio::buffer(m_out[i]));
            bytes += m_out[i].size();
        }
        auto [ec, n] = co_await asio::async_write(m_socket, batch, as_tuple(use_awaitable));
        if (ec)
            break;
        for (std::size_t i = 0; i < count; ++i)
            m_out.pop_front();
        m_queued -= bytes;
        m_session->drained(this);
    }
    if (!m_closing)
        m_session->detached(this);
    // A finished session's attachment drops its last reference to the session here.
    if (m_closing) {
        // Closing the socket also ends the read loop, which may still be waiting for the client.
        std::error_code ignored;
        m_socket.close(ignored);
        m_closed = true;
    }
}

struct Command {
    std::vector<std::string> argv;
    std::string shell;
};

Command shell_command()
{
    if (char const* command = std::getenv("GW_PTY_COMMAND"); command && *command)
        return { { "/bin/sh", "-c", command }, "/bin/sh" };
    std::string shell = "/bin/sh";
    // Only an absolute path is taken, as execve() does not search PATH.
    if (char const* s = std::getenv("SHELL"); s && *s == '/')
        shell = s;
    return { { shell }, shell };
}

// Checks the folder, forks the shell and wraps it in a started session. The caller adds it to the
// registry.
rpc::Result<std::shared_ptr<Session>> spawn_session(asio::any_io_executor executor, std::string id,
    std::optional<std::string> chat, std::optional<std::string> const& cwd, std::uint16_t cols, std::uint16_t rows)
{
    std::string folder;
    if (cwd) {
        // Checked before the fork so that the caller gets a clear error; in the child, a failed
        // chdir() shows only as exit code 126.
        std::error_code ec;
        if (!std::filesystem::is_directory(*cwd, ec))
            return std::unexpected(rpc::Error { rpc::code::invalid_params, fmt::format("parameter `cwd` names no folder: {}", *cwd) });
        folder = *cwd;
    } else if (char const* home = std::getenv("HOME"); home && *home) {
        folder = home;
    } else {
        folder = "/";
    }
    auto command = shell_command();

    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "TERM=", 5) != 0)
            env_text.emplace_back(*e);
    }
    env_text.emplace_back("TERM=xterm-256color");
    // The pointers are collected only once env_text is complete, since adding a string could move
    // the earlier ones.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : command.argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    struct winsize size {};
    size.ws_col = cols;
    size.ws_row = rows;
    int master = -1;
    // The child gets the terminal as its standard streams and leads a new session, so its process
    // group has the same number as its pid. The kill(-pid) calls rely on that.
    pid_t const pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("could not open a terminal: {}", std::strerror(errno)) });
    if (pid == 0) {
        // The daemon ignores SIGPIPE and may block signals: the shell starts with the defaults.
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        // The signal mask survives execve(), so it has to be cleared here.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0u, 0);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without the pidfd the exit would go unnoticed, so the shell is killed and reaped at once. No
    // Session owns the master yet, hence the explicit close.
    if (pidfd < 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(master);
        return std::unexpected(rpc::Error { rpc::code::internal_error, "could not watch the terminal's shell" });
    }
    // From here the session owns both descriptors. Its strand is its own, so different sessions
    // can run in parallel.
    auto session = std::make_shared<Session>(asio::make_strand(executor), std::move(id), std::move(chat),
        std::move(command.shell), pid, master, pidfd, cols, rows);
    session->start();
    return session;
}

rpc::Result<std::uint16_t> dimension(rpc::Params const& p, std::string_view name, std::uint16_t fallback)
{
    auto value = GW_TRY(p.optional_count(name));
    if (!value)
        return fallback;
    // The terminal size and the restore frame hold 16-bit values, so 65535 passes and 65536 is
    // refused; zero is refused as well.
    if (*value == 0 || *value > 65535)
        return std::unexpected(rpc::Error { rpc::code::invalid_params, fmt::format("parameter `{}` must be from 1 to 65535", name) });
    return static_cast<std::uint16_t>(*value);
}

} // namespace

// For example, kind 0 with the payload "hi" gives 00 00 00 00 02 68 69.
std::string frame(std::uint8_t kind, std::string_view payload)
{
    std::string out;
    out.reserve(5 + payload.size());
    out += static_cast<char>(kind);
    auto const n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>((n >> 24) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out.append(payload);
    return out;
}

std::map<int, std::string> chat_shells()
{
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    std::map<int, std::string> shells;
    for (auto const& [id, session] : r.sessions)
        if (session->chat())
            shells[static_cast<int>(session->pid())] = *session->chat();
    return shells;
}

asio::awaitable<rpc::Result<json>> pty_attach(CallContext& ctx, rpc::Params const& p)
{
    auto const cols = GW_CO_TRY(dimension(p, "cols", 80));
    auto const rows = GW_CO_TRY(dimension(p, "rows", 24));
    auto chat = GW_CO_TRY(p.optional_string("chat"));
    auto cwd = GW_CO_TRY(p.optional_string("cwd"));
    // A chat's terminal opens where the chat works (its worktree, else its project).
    if (chat && !cwd) {
        std::error_code ec;
        // A chat folder that does not exist is passed over and the shell starts in the home
        // folder, whereas a missing `cwd` given by the caller is an error.
        if (auto folder = ctx.hub.folder_of(*chat); folder && std::filesystem::is_directory(*folder, ec))
            cwd = folder;
    }

    auto& r = registry();
    std::shared_ptr<Session> session;
    bool restore = false;
    std::uint64_t attachment_id = 0;
    {
        // Held from the search to the insertion, so two attaches for one chat cannot both start a
        // shell.
        std::scoped_lock lock(r.mutex);
        attachment_id = r.next_attachment++;
        // A chat keeps its one terminal: a later attach joins it and replays its screen.
        if (chat) {
            for (auto const& [id, s] : r.sessions) {
                if (s->chat() == chat) {
                    session = s;
                    restore = true;
                    break;
                }
            }
        }
        if (!session) {
            // Only new shells count against the limit; joining a chat's terminal still works when
            // it is reached.
            if (r.sessions.size() >= kMaxSessions)
                co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("more than {} terminals are open", kMaxSessions) });
            // The size and folder apply only to a new shell. A joined one keeps its own, and its
            // client learns the size from the restore frame.
            auto made = spawn_session(ctx.executor, fmt::format("pty-{}", r.next_session++), chat, cwd, cols, rows);
            if (!made)
                co_return std::unexpected(std::move(made).error());
            session = std::move(*made);
            r.sessions.emplace(session->id(), session);
        }
    }
    // The closure holds the session until the stream arrives. What the shell writes before then
    // waits in the replay buffer.
    ctx.take_stream([session, restore](RawStream raw) { session->attach(std::move(raw), restore); });
    json result { { "attachment_id", attachment_id }, { "session_id", session->id() }, { "shell", session->shell() } };
    if (chat)
        result["chat"] = *chat;
    co_return result;
}

asio::awaitable<rpc::Result<json>> pty_end(CallContext&, rpc::Params const& p)
{
    auto session_id = GW_CO_TRY(p.string("session_id"));
    GW_CO_TRY(p.optional_count("attachment_id"));
    std::shared_ptr<Session> session;
    {
        auto& r = registry();
        std::scoped_lock lock(r.mutex);
        if (auto found = r.sessions.find(session_id); found != r.sessions.end())
            session = found->second;
    }
    if (!session)
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no terminal session {}", session_id) });
    // Only starts the hang-up: the reply does not wait for the shell to go, and the session stays
    // listed until finish().
    session->hang_up();
    co_return json::object();
}

} // namespace gw::pty

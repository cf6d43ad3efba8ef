// Terminals on machines: each one a shell session that the machine's gateway keeps, attached over
// a dedicated connection of its own (terminal/connection.hpp). Its task passes the page's input and
// size changes to the gateway as frames, and the output and a few status messages to the page's
// output channel, until the shell exits, the connection ends, or the page closes the terminal.
// Open terminals live only in memory, in the shared `TerminalManager`.
//
//   auto opened = co_await terminals.open(host_id, target, request, terminal::shell_output(app, channel));
//   co_await terminals.send(opened->id, terminal::Input::data("ls\r"));
//   terminals.close(opened->id);
//
// Every operation may be called from any thread and any coroutine. The module writes no log events.
#pragma once

#include "gateway/manager.hpp"
#include "gateway/target.hpp"
#include "shell/shell.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// The page's channel for one terminal: raw output bytes, and JSON texts (restore, ready, exit,
// closed). A send answers false once the page behind the channel is gone.
class OutputChannel {
public:
    virtual ~OutputChannel() = default;
    virtual bool send_bytes(std::string_view bytes) = 0;
    virtual bool send_text(std::string json_text) = 0;
};

// The shell's channel as an output channel; it reports the page gone once the channel's web view
// has shown another document or has been destroyed. Any thread.
std::shared_ptr<OutputChannel> shell_output(shell::AppHandle const& app, shell::Channel channel);

// One item of a terminal's input queue.
struct Input {
    enum class Kind {
        data,   // bytes typed into the terminal
        resize, // the page's new size
    };
    Kind kind = Kind::data;
    std::string bytes;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    static Input data(std::string bytes) { return { Kind::data, std::move(bytes), 0, 0 }; }
    static Input resize(std::uint16_t cols, std::uint16_t rows) { return { Kind::resize, {}, cols, rows }; }
};

struct OpenRequest {
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<std::string> page; // the page load that opens it
    std::optional<std::string> chat; // the chat whose terminal is wanted; the gateway keeps it across attaches
    std::optional<std::string> cwd;
};

struct Opened {
    std::uint64_t id = 0;
    std::string shell;
};

inline constexpr std::size_t INPUT_QUEUE_ITEMS = 256;
inline constexpr std::chrono::seconds OPEN_LIMIT { 15 };
inline constexpr std::chrono::seconds END_LIMIT { 15 };

inline constexpr char const NOT_CONNECTED[] = "This machine is not connected.";
inline constexpr char const TERMINAL_CLOSED[] = "terminal closed";
inline constexpr char const TERMINAL_DISCONNECTED[] = "terminal disconnected";

class TerminalManager {
public:
    // Terminals run on the program's run time.
    TerminalManager();
    explicit TerminalManager(asio::any_io_executor executor);
    // Ends every terminal as `close` does.
    ~TerminalManager();
    TerminalManager(TerminalManager const&) = delete;
    TerminalManager& operator=(TerminalManager const&) = delete;

    // Attaches a terminal on the machine behind `target` ("pty.attach" within OPEN_LIMIT) and starts
    // its task. A failure leaves nothing behind and uses up no id.
    asio::awaitable<std::expected<Opened, std::string>> open(std::string host_id, gateway::ConnectTarget target,
        OpenRequest request, std::shared_ptr<OutputChannel> output);

    // Queues input for the terminal, waiting while its queue is full; "terminal closed" when there
    // is no such terminal or its task has ended.
    asio::awaitable<std::expected<void, std::string>> send(std::uint64_t id, Input input);

    // Drops the terminal: its task ends without a message and closes its connection. An unknown id
    // is no error.
    void close(std::uint64_t id);

    // Asks the gateway to end the terminal's shell ("pty.end" over a new connection within
    // END_LIMIT); the terminal itself ends through its own stream.
    asio::awaitable<std::expected<void, std::string>> end(std::uint64_t id);

    // Drops every terminal opened under a page id other than `page` (terminals without one stay).
    void close_other_pages(std::string_view page);

    // Drops every terminal of the machine.
    void close_host(std::string_view host_id);

    bool contains(std::uint64_t id) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The command bodies, as the command table takes them.
using Reply = std::expected<nlohmann::json, std::string>;

asio::awaitable<Reply> terminal_open(shell::AppHandle app, std::shared_ptr<gateway::GatewayManager> gateways,
    std::shared_ptr<TerminalManager> terminals, std::string host_id, std::uint16_t cols, std::uint16_t rows,
    shell::Channel on_output, std::optional<std::string> page, std::optional<std::string> chat,
    std::optional<std::string> cwd);
asio::awaitable<Reply> terminal_write(std::shared_ptr<TerminalManager> terminals, std::uint64_t id, std::string data);
asio::awaitable<Reply> terminal_resize(std::shared_ptr<TerminalManager> terminals, std::uint64_t id,
    std::uint16_t cols, std::uint16_t rows);
asio::awaitable<Reply> terminal_close(std::shared_ptr<TerminalManager> terminals, std::uint64_t id);
asio::awaitable<Reply> terminal_end(std::shared_ptr<TerminalManager> terminals, std::uint64_t id);

}

#include "terminal/terminal.hpp"

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/timeout.hpp"
#include "events/gw_events.hpp"
#include "terminal/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace terminal {

namespace {

using nlohmann::json;

// Ids are unique for the life of the process; a failed open takes none.
std::atomic<std::uint64_t> NEXT_TERMINAL_ID { 1 };

// The page's channel, watched as the gateway events' channel is: once its web view has shown
// another document or has been destroyed, the page that opened the terminal is gone, and so is
// the channel (the next document's channel ids start again from 1).
class ShellOutput final : public OutputChannel {
public:
    ShellOutput(shell::AppHandle const& app, shell::Channel channel)
        : m_channel(channel)
        , m_page(app, std::move(channel))
    {
    }
    bool send_bytes(std::string_view bytes) override
    {
        if (!m_channel.valid() || m_page.gone())
            return false;
        m_channel.send_bytes(bytes);
        return true;
    }
    bool send_text(std::string json_text) override
    {
        if (!m_channel.valid())
            return false;
        return m_page.send(std::move(json_text)).has_value();
    }

private:
    shell::Channel m_channel;
    events::ShellPageChannel m_page;
};

struct Terminal {
    std::string host_id;
    std::string session_id;
    std::optional<std::string> page;
    gateway::ConnectTarget target;
    rt::QueueSender<Input> input;
    std::uint64_t attachment_id = 0;
    // Never sent on: dropping the record drops it, and that is the signal.
    rt::OneshotSender<bool> close;
};

// How the output pump ended: the shell's exit code, or a closing text.
struct PumpEnd {
    std::optional<std::uint32_t> code;
    std::string message;
};

// How the input loop ended: the queue closed (the page let go), or a write failed.
struct InputEnd {
    std::optional<std::string> failure;
};

}

struct TerminalManager::State {
    explicit State(asio::any_io_executor executor)
        : executor(std::move(executor))
    {
    }

    asio::any_io_executor executor;
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Terminal> terminals;

    // Takes the records out under the lock; they are dropped by the caller, outside it.
    template <class Pred>
    std::vector<Terminal> take_if(Pred pred)
    {
        std::vector<Terminal> taken;
        std::scoped_lock lock(mutex);
        for (auto it = terminals.begin(); it != terminals.end();) {
            if (pred(it->first, it->second)) {
                taken.push_back(std::move(it->second));
                it = terminals.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }
};

namespace {

using State = TerminalManager::State;

asio::awaitable<PumpEnd> pump_output(BufferedReader& reader, OutputChannel& output)
{
    std::string payload;
    while (true) {
        auto header = co_await read_frame(reader, payload);
        if (!header) {
            if (header.error().kind == FrameError::Kind::corrupt)
                co_return PumpEnd { std::nullopt, header.error().text };
            co_return PumpEnd { std::nullopt, fmt::format("connection to the machine was lost ({})", header.error().text) };
        }
        auto const seen = classify(header->kind, payload);
        bool sent = true;
        if (std::holds_alternative<Output>(seen))
            sent = output.send_bytes(payload);
        else if (auto const* control = std::get_if<Control>(&seen))
            sent = output.send_text(control->text);
        else if (auto const* exited = std::get_if<Exited>(&seen))
            co_return PumpEnd { exited->code, {} };
        if (!sent)
            co_return PumpEnd { std::nullopt, "the window went away" };
    }
}

asio::awaitable<InputEnd> input_loop(gateway::ByteWriter& writer, rt::QueueReceiver<Input>& inbox)
{
    while (true) {
        auto item = co_await inbox.receive();
        if (!item)
            co_return InputEnd {};
        auto const error = item->kind == Input::Kind::data
            ? co_await write_frame(writer, kind::data, item->bytes)
            : co_await write_frame(writer, kind::resize, resize_payload(item->cols, item->rows));
        // A frame that went out in part leaves the gateway reading the rest of the stream out of
        // step: the terminal cannot go on.
        if (error)
            co_return InputEnd { fmt::format("connection to the machine was lost while sending input ({})", error.message()) };
    }
}

asio::awaitable<bool> wait_close(rt::OneshotReceiver<bool>& closed)
{
    co_await closed.receive();
    co_return true;
}

asio::awaitable<void> run_terminal(std::shared_ptr<State> state, std::uint64_t id, Upgraded connection,
    rt::QueueReceiver<Input> inbox, rt::OneshotReceiver<bool> closed, std::shared_ptr<OutputChannel> output)
{
    using namespace asio::experimental::awaitable_operators;
    // 1. Whichever ends first: the output, the input, or the page letting go.
    auto ended = co_await (pump_output(*connection.reader, *output) || input_loop(*connection.writer, inbox)
        || wait_close(closed));
    // 2. The connection closes.
    connection.reader->close();
    connection.writer->close();
    // 3. The id goes (it may be gone already).
    state->take_if([id](std::uint64_t key, Terminal const&) { return key == id; });
    // 4. The page hears why, unless it closed the terminal itself.
    if (auto const* pump = std::get_if<0>(&ended)) {
        if (pump->code)
            output->send_text(exit_message(*pump->code));
        else
            output->send_text(closed_message(pump->message));
    } else if (auto const* input = std::get_if<1>(&ended); input && input->failure) {
        output->send_text(closed_message(*input->failure));
    }
}

bool non_negative_integer(json const& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

asio::awaitable<std::expected<Opened, std::string>> open_on_strand(std::shared_ptr<State> state, std::string host_id,
    gateway::ConnectTarget target, OpenRequest request, std::shared_ptr<OutputChannel> output)
{
    // 2. The attach params; the page id stays on this side.
    json params {
        { "chat", request.chat ? json(*request.chat) : json(nullptr) },
        { "cols", request.cols },
        { "cwd", request.cwd ? json(*request.cwd) : json(nullptr) },
        { "rows", request.rows },
    };
    // 3. The attach, dial included, within its limit.
    auto attached = co_await rt::with_timeout(terminal_request(target, "pty.attach", std::move(params)), OPEN_LIMIT);
    if (!attached)
        co_return std::unexpected(std::string("Timed out reaching the machine."));
    if (!*attached)
        co_return std::unexpected(std::move(*attached).error());
    Upgraded connection = std::move(**attached);

    // 4. The result must name the session and the attachment (and echo the chat asked for).
    json const& result = connection.result;
    auto const member = [&](char const* key) -> json const* {
        if (!result.is_object())
            return nullptr;
        auto found = result.find(key);
        return found == result.end() ? nullptr : &*found;
    };
    if (request.chat) {
        auto const* chat = member("chat");
        if (!chat || !chat->is_string() || chat->get<std::string>() != *request.chat)
            co_return std::unexpected(std::string("Update the gateway on this machine to open a chat's terminal."));
    }
    std::string shell;
    if (auto const* s = member("shell"); s && s->is_string())
        shell = s->get<std::string>();
    auto const* session = member("session_id");
    if (!session || !session->is_string())
        co_return std::unexpected(std::string("missing terminal session identity"));
    auto const* attachment = member("attachment_id");
    if (!attachment || !non_negative_integer(*attachment))
        co_return std::unexpected(std::string("missing terminal attachment identity"));

    // 5. An id, the queue and the close signal.
    auto const id = NEXT_TERMINAL_ID.fetch_add(1);
    auto [input, inbox] = rt::bounded_queue<Input>(INPUT_QUEUE_ITEMS);
    auto [close, closed] = rt::oneshot<bool>();

    // 6. Into the table.
    {
        std::scoped_lock lock(state->mutex);
        state->terminals.emplace(id,
            Terminal { std::move(host_id), session->get<std::string>(), std::move(request.page), std::move(target),
                std::move(input), attachment->get<std::uint64_t>(), std::move(close) });
    }

    // 7. The task, on this strand, where the connection's operations complete.
    asio::co_spawn(co_await asio::this_coro::executor,
        run_terminal(state, id, std::move(connection), std::move(inbox), std::move(closed), std::move(output)),
        rt::log_failure("terminal"));
    co_return Opened { id, std::move(shell) };
}

asio::awaitable<std::expected<void, std::string>> end_on_strand(gateway::ConnectTarget target, json params)
{
    auto ended = co_await rt::with_timeout(terminal_request(target, "pty.end", std::move(params)), END_LIMIT);
    if (!ended)
        co_return std::unexpected(std::string("Timed out ending the terminal session"));
    if (!*ended)
        co_return std::unexpected(std::move(*ended).error());
    // The reply says nothing more; the new connection closes here.
    co_return std::expected<void, std::string> {};
}

}

std::shared_ptr<OutputChannel> shell_output(shell::AppHandle const& app, shell::Channel channel)
{
    return std::make_shared<ShellOutput>(app, std::move(channel));
}

TerminalManager::TerminalManager()
    : TerminalManager(rt::executor())
{
}

TerminalManager::TerminalManager(asio::any_io_executor executor)
    : m_state(std::make_shared<State>(std::move(executor)))
{
}

TerminalManager::~TerminalManager()
{
    m_state->take_if([](std::uint64_t, Terminal const&) { return true; });
}

asio::awaitable<std::expected<Opened, std::string>> TerminalManager::open(std::string host_id,
    gateway::ConnectTarget target, OpenRequest request, std::shared_ptr<OutputChannel> output)
{
    // Each terminal lives on a strand of its own: its connection is dialled there, and its task runs there.
    auto strand = asio::make_strand(m_state->executor);
    co_return co_await asio::co_spawn(strand,
        open_on_strand(m_state, std::move(host_id), std::move(target), std::move(request), std::move(output)),
        asio::use_awaitable);
}

asio::awaitable<std::expected<void, std::string>> TerminalManager::send(std::uint64_t id, Input input)
{
    std::optional<rt::QueueSender<Input>> sender;
    {
        std::scoped_lock lock(m_state->mutex);
        if (auto found = m_state->terminals.find(id); found != m_state->terminals.end())
            sender.emplace(found->second.input);
    }
    if (!sender)
        co_return std::unexpected(std::string(TERMINAL_CLOSED));
    // The lock is not held while waiting for room.
    if (!co_await sender->send(std::move(input)))
        co_return std::unexpected(std::string(TERMINAL_CLOSED));
    co_return std::expected<void, std::string> {};
}

void TerminalManager::close(std::uint64_t id)
{
    m_state->take_if([id](std::uint64_t key, Terminal const&) { return key == id; });
}

asio::awaitable<std::expected<void, std::string>> TerminalManager::end(std::uint64_t id)
{
    std::optional<gateway::ConnectTarget> target;
    json params;
    {
        std::scoped_lock lock(m_state->mutex);
        auto found = m_state->terminals.find(id);
        if (found == m_state->terminals.end())
            co_return std::unexpected(std::string(TERMINAL_DISCONNECTED));
        target.emplace(found->second.target);
        params = json { { "attachment_id", found->second.attachment_id }, { "session_id", found->second.session_id } };
    }
    auto strand = asio::make_strand(m_state->executor);
    co_return co_await asio::co_spawn(strand, end_on_strand(std::move(*target), std::move(params)), asio::use_awaitable);
}

void TerminalManager::close_other_pages(std::string_view page)
{
    m_state->take_if([page](std::uint64_t, Terminal const& t) { return t.page && *t.page != page; });
}

void TerminalManager::close_host(std::string_view host_id)
{
    m_state->take_if([host_id](std::uint64_t, Terminal const& t) { return t.host_id == host_id; });
}

bool TerminalManager::contains(std::uint64_t id) const
{
    std::scoped_lock lock(m_state->mutex);
    return m_state->terminals.contains(id);
}

asio::awaitable<Reply> terminal_open(shell::AppHandle app, std::shared_ptr<gateway::GatewayManager> gateways,
    std::shared_ptr<TerminalManager> terminals, std::string host_id, std::uint16_t cols, std::uint16_t rows,
    shell::Channel on_output, std::optional<std::string> page, std::optional<std::string> chat,
    std::optional<std::string> cwd)
{
    // 1. Only a machine the gateway client knows; nothing is dialled otherwise.
    auto target = co_await gateways->target(host_id);
    if (!target)
        co_return std::unexpected(std::string(NOT_CONNECTED));
    // Built before the co_await: g++ 12 destroys a braced temporary of a suspending full
    // expression twice, which freed the page id's text a second time.
    OpenRequest request { cols, rows, std::move(page), std::move(chat), std::move(cwd) };
    auto output = shell_output(app, std::move(on_output));
    auto opened = co_await terminals->open(std::move(host_id), std::move(*target), std::move(request), std::move(output));
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    co_return json { { "id", opened->id }, { "shell", std::move(opened->shell) } };
}

asio::awaitable<Reply> terminal_write(std::shared_ptr<TerminalManager> terminals, std::uint64_t id, std::string data)
{
    if (auto sent = co_await terminals->send(id, Input::data(std::move(data))); !sent)
        co_return std::unexpected(std::move(sent).error());
    co_return json(nullptr);
}

asio::awaitable<Reply> terminal_resize(std::shared_ptr<TerminalManager> terminals, std::uint64_t id,
    std::uint16_t cols, std::uint16_t rows)
{
    if (auto sent = co_await terminals->send(id, Input::resize(cols, rows)); !sent)
        co_return std::unexpected(std::move(sent).error());
    co_return json(nullptr);
}

asio::awaitable<Reply> terminal_close(std::shared_ptr<TerminalManager> terminals, std::uint64_t id)
{
    terminals->close(id);
    co_return json(nullptr);
}

asio::awaitable<Reply> terminal_end(std::shared_ptr<TerminalManager> terminals, std::uint64_t id)
{
    if (auto ended = co_await terminals->end(id); !ended)
        co_return std::unexpected(std::move(ended).error());
    co_return json(nullptr);
}

}

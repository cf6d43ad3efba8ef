// A real shell on a real pseudo-terminal of the stand-in daemon, reached by the terminal module
// over the daemon's socket: typing, resizing, the exit code, ending, and a chat's shell kept
// across attaches with its screen replayed.
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "pairings/commands.hpp"
#include "terminal/terminal.hpp"
#include "terminal/testing/recording_output.hpp"

#include "support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
using gateway::testing::eventually;
using gateway::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
using terminal::testing::RecordingOutput;

// `gw serve` with /bin/sh as the user's shell, in a home of its own.
class Daemon {
public:
    explicit Daemon(fs::path const& root)
        : m_gw(root / "gw", {}, {{"SHELL", "/bin/sh"}, {"HOME", (root / "home").string()}, {"PS1", "$ "}})
    {
        fs::create_directories(root / "home");
    }
    bool ready() { return m_gw.start(); }
    gateway::ConnectTarget target() const { return gateway::ConnectTarget::socket(m_gw.socket()); }

private:
    test_support::GwDaemon m_gw;
};

template <class T>
using Slot = std::shared_ptr<std::optional<T>>;

template <class T>
Slot<T> start(asio::io_context& io, asio::awaitable<T> op)
{
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, [](asio::awaitable<T> op, Slot<T> slot) -> asio::awaitable<void> { slot->emplace(co_await std::move(op)); }(std::move(op), slot),
        asio::detached);
    return slot;
}

bool has_text(RecordingOutput const& output, std::string const& text)
{
    auto const texts = output.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

struct Fixture {
    TempDir dir;
    Daemon daemon { dir.path() };
    asio::io_context io;
    std::shared_ptr<terminal::TerminalManager> terminals = std::make_shared<terminal::TerminalManager>(io.get_executor());
    std::vector<std::string> open_failures;

    // Input that could not be queued, in order.
    std::vector<std::string> send_failures;

    asio::awaitable<void> type(std::uint64_t id, std::string text)
    {
        auto sent = co_await terminals->send(id, terminal::Input::data(std::move(text)));
        if (!sent)
            send_failures.push_back(sent.error());
    }

    // The new terminal's id, or 0 when the open failed (its text goes to `open_failures`).
    asio::awaitable<std::uint64_t> open(std::shared_ptr<RecordingOutput> output, terminal::OpenRequest request, std::string host = "box")
    {
        auto opened = co_await terminals->open(host, daemon.target(), std::move(request), std::move(output));
        if (!opened) {
            open_failures.push_back(opened.error());
            co_return 0;
        }
        co_return opened->id;
    }
};

using Done = std::expected<void, std::string>;
using MaybeDone = std::optional<Done>;

bool contains(std::string const& haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string::npos;
}

TEST(TerminalIntegration, TypesIntoARealShellResizesItAndHearsItsExit)
{
    Fixture f;
    ASSERT_TRUE(f.daemon.ready());
    auto output = std::make_shared<RecordingOutput>();
    std::uint64_t id = 0;
    // Each step: did what it waited for come.
    std::map<std::string, bool> reached;
    MaybeDone after_exit;
    terminal::OpenRequest const request { 80, 24, "page-1", std::nullopt, std::nullopt };
    gateway::testing::run(f.io, [&]() -> asio::awaitable<void> {
        id = co_await f.open(output, request);
        if (id == 0)
            co_return;
        // A fresh shell: ready, no restore.
        reached["ready"] = co_await eventually([&] { return has_text(*output, R"({"type":"ready"})"); }, 20s);

        // What the shell computes comes back, not just the echo of what was typed.
        co_await f.type(id, "echo one-$((40+2))\r");
        reached["typed"] = co_await eventually([&] { return contains(output->bytes(), "one-42"); }, 20s);

        co_await f.terminals->send(id, terminal::Input::resize(100, 30));
        co_await f.type(id, "stty size\r");
        reached["resized"] = co_await eventually([&] { return contains(output->bytes(), "30 100"); }, 20s);

        co_await f.type(id, "exit 3\r");
        reached["exit"] = co_await eventually([&] { return has_text(*output, R"({"code":3,"type":"exit"})"); }, 20s);
        reached["gone"] = co_await eventually([&] { return !f.terminals->contains(id); });
        after_exit = co_await f.terminals->send(id, terminal::Input::data("x"));
    });
    ASSERT_NE(id, 0u) << ::testing::PrintToString(f.open_failures);
    EXPECT_EQ(reached, (std::map<std::string, bool> { { "exit", true }, { "gone", true }, { "ready", true },
                           { "resized", true }, { "typed", true } }))
        << output->bytes();
    EXPECT_TRUE(f.send_failures.empty()) << ::testing::PrintToString(f.send_failures);
    ASSERT_FALSE(output->texts().empty());
    EXPECT_EQ(output->texts().front(), R"({"type":"ready"})");
    EXPECT_EQ(after_exit, MaybeDone(std::unexpected(std::string("terminal closed"))));
}

TEST(TerminalIntegration, AChatsShellIsRestoredOnTheNextAttachAndEndsOnRequest)
{
    Fixture f;
    ASSERT_TRUE(f.daemon.ready());
    terminal::OpenRequest const chat { 80, 24, "page-1", std::string("chat-1"), std::nullopt };
    auto first = std::make_shared<RecordingOutput>();
    auto second = std::make_shared<RecordingOutput>();
    std::uint64_t id = 0, again = 0;
    std::map<std::string, bool> reached;
    std::size_t first_texts_after_close = 0;
    MaybeDone ended, ended_again;
    gateway::testing::run(f.io, [&]() -> asio::awaitable<void> {
        id = co_await f.open(first, chat);
        if (id == 0)
            co_return;
        co_await f.type(id, "echo mark-$((1+1))\r");
        reached["typed"] = co_await eventually([&] { return contains(first->bytes(), "mark-2"); }, 20s);
        // The size reaches the daemon before the page lets go: the shell says so.
        co_await f.terminals->send(id, terminal::Input::resize(90, 20));
        co_await f.type(id, "stty size\r");
        reached["resized"] = co_await eventually([&] { return contains(first->bytes(), "20 90"); }, 20s);

        // The page lets go (a reload, a lost connection); the shell stays with the daemon.
        f.terminals->close(id);
        first_texts_after_close = first->texts().size();

        again = co_await f.open(second, chat);
        if (again == 0)
            co_return;
        reached["ready again"] = co_await eventually([&] { return has_text(*second, R"({"type":"ready"})"); }, 20s);
        co_await f.type(again, "echo live-$((2+3))\r");
        reached["live"] = co_await eventually([&] { return contains(second->bytes(), "live-5"); }, 20s);

        // Ending the shell: the request succeeds at once, the exit comes through the stream.
        ended = co_await f.terminals->end(again);
        reached["exit"] = co_await eventually([&] {
            auto const texts = second->texts();
            return !texts.empty() && json::parse(texts.back()).value("type", "") == "exit";
        }, 20s);
        reached["gone"] = co_await eventually([&] { return !f.terminals->contains(again); });
        ended_again = co_await f.terminals->end(again);
    });
    ASSERT_NE(id, 0u) << ::testing::PrintToString(f.open_failures);
    ASSERT_NE(again, 0u) << ::testing::PrintToString(f.open_failures);
    EXPECT_NE(again, id);
    EXPECT_EQ(reached, (std::map<std::string, bool> { { "exit", true }, { "gone", true }, { "live", true }, { "ready again", true },
                           { "resized", true }, { "typed", true } }))
        << second->bytes();

    EXPECT_TRUE(f.send_failures.empty()) << ::testing::PrintToString(f.send_failures);

    // The screen's size first, its output replayed, then ready and live output.
    auto const messages = second->messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().data, R"({"type":"restore","cols":90,"rows":20})");
    std::string replayed;
    std::size_t at = 1;
    for (; at < messages.size() && messages[at].binary; ++at)
        replayed += messages[at].data;
    ASSERT_LT(at, messages.size());
    EXPECT_EQ(messages[at].data, R"({"type":"ready"})");
    EXPECT_TRUE(contains(replayed, "mark-2")) << replayed;

    // The first page heard nothing after it let go: no closing message for a terminal it closed.
    EXPECT_EQ(first->texts().size(), first_texts_after_close);
    EXPECT_EQ(ended, MaybeDone(Done {}));
    EXPECT_EQ(second->texts().back(), R"({"code":129,"type":"exit"})");
    EXPECT_EQ(ended_again, MaybeDone(std::unexpected(std::string("terminal disconnected"))));
}

// The shell's process id, from output holding "pid-<digits>".
std::optional<pid_t> shell_pid(std::string const& output)
{
    auto const at = output.rfind("pid-");
    if (at == std::string::npos)
        return std::nullopt;
    std::size_t end = at + 4;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])))
        ++end;
    if (end == at + 4)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(output.substr(at + 4, end - at - 4)));
}

TEST(TerminalIntegration, ClosingAMachinesPlainTerminalEndsItsShell)
{
    Fixture f;
    ASSERT_TRUE(f.daemon.ready());
    auto output = std::make_shared<RecordingOutput>();
    terminal::OpenRequest const plain { 80, 24, std::nullopt, std::nullopt, std::nullopt };
    std::uint64_t id = 0;
    std::optional<pid_t> pid;
    bool shell_gone = false;
    gateway::testing::run(f.io, [&]() -> asio::awaitable<void> {
        id = co_await f.open(output, plain);
        if (id == 0)
            co_return;
        // The echo of the typed line holds "$$", the answer the number.
        co_await f.type(id, "echo pid-$$\r");
        co_await eventually([&] {
            pid = shell_pid(output->bytes());
            return pid.has_value();
        }, 20s);
        if (!pid)
            co_return;
        f.terminals->close(id);
        shell_gone = co_await eventually([&] { return ::kill(*pid, 0) != 0; }, 20s);
    });
    ASSERT_NE(id, 0u) << ::testing::PrintToString(f.open_failures);
    ASSERT_TRUE(pid) << output->bytes();
    EXPECT_TRUE(shell_gone);
    // Closed by the page: it heard nothing of the shell's end.
    EXPECT_EQ(output->texts(), std::vector<std::string> { R"({"type":"ready"})" });
}

TEST(TerminalIntegration, TheOpenCommandAttachesOnAConnectedMachine)
{
    Fixture f;
    ASSERT_TRUE(f.daemon.ready());
    auto gateways = std::make_shared<gateway::GatewayManager>(f.io.get_executor());
    auto sink = std::make_shared<gateway::testing::RecordingSink>();
    std::optional<terminal::Reply> opened;
    bool gone = false;
    gateway::testing::run(f.io, [&]() -> asio::awaitable<void> {
        co_await gateways->connect("box", f.daemon.target(), sink);
        // A page id as long as the page's own, so that its text lives on the heap.
        opened = co_await terminal::terminal_open({}, gateways, f.terminals, "box", 80, 24, {}, std::string("mbx3k2q0-7f3a9c1d2e4b"),
            std::string("chat-9"), std::nullopt);
        if (!*opened)
            co_return;
        auto const id = (**opened)["id"].get<std::uint64_t>();
        // No page behind the channel: the first output ends the terminal, and its record goes.
        gone = co_await eventually([&] { return !f.terminals->contains(id); }, 20s);
    });
    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened) << opened->error();
    EXPECT_EQ((*opened)->size(), 2u);
    EXPECT_TRUE((**opened)["id"].is_number_unsigned());
    EXPECT_EQ((**opened)["shell"], "/bin/sh");
    EXPECT_TRUE(gone);
}

TEST(TerminalIntegration, ForgettingAMachineClosesItsTerminals)
{
    Fixture f;
    ASSERT_TRUE(f.daemon.ready());
    ::setenv("GW_CLIENT_DATA_DIR", (f.dir.path() / "client").c_str(), 1);
    gateway::GatewayManager gateways(f.io.get_executor());
    auto output = std::make_shared<RecordingOutput>();
    std::uint64_t kept = 0, gone = 0;
    bool both_ready = false;
    MaybeDone forgot, forgot_local;
    std::vector<bool> contained;
    terminal::OpenRequest const no_page { 80, 24, std::nullopt, std::nullopt, std::nullopt };
    gateway::testing::run(f.io, [&]() -> asio::awaitable<void> {
        kept = co_await f.open(output, no_page, "local");
        gone = co_await f.open(output, no_page, "p2p:box");
        if (!kept || !gone)
            co_return;
        both_ready = co_await eventually([&] { return output->texts().size() == 2; }, 20s);

        forgot = co_await pairings::host_forget(gateways, *f.terminals, "p2p:box");
        contained.push_back(f.terminals->contains(gone));
        contained.push_back(f.terminals->contains(kept));

        // This computer cannot be forgotten, and its terminal stays.
        forgot_local = co_await pairings::host_forget(gateways, *f.terminals, "local");
        contained.push_back(f.terminals->contains(kept));
    });
    ::unsetenv("GW_CLIENT_DATA_DIR");
    ASSERT_TRUE(kept && gone) << ::testing::PrintToString(f.open_failures);
    EXPECT_TRUE(both_ready);
    EXPECT_EQ(forgot, MaybeDone(Done {}));
    EXPECT_EQ(forgot_local,
        MaybeDone(std::unexpected(std::string("this machine's own gateway can't be removed"))));
    EXPECT_EQ(contained, (std::vector<bool> { false, true, true }));
    // Closed for the page's sake: no closing message.
    EXPECT_EQ(output->texts().size(), 2u);
}

}

// The sidebar in the real window against the stand-in daemon: chats made by another client show
// up, marks follow the scripted agent, and renaming, pinning and archiving (with its question and
// Undo) reach the daemon.

#include "support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AppSession;
using test_support::TestHome;
using test_support::eventually;

namespace {

// Another client of the daemon: one line per request, answers matched by id, notifications skipped.
class LineClient {
public:
    explicit LineClient(std::filesystem::path const& socket_path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LineClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LineClient(LineClient const&) = delete;
    LineClient& operator=(LineClient const&) = delete;

    bool connected() const { return m_fd >= 0; }

    // The `result` of the method, or the whole error reply; null when nothing came in time.
    json call(std::string const& method, json params, std::chrono::milliseconds limit = 10s)
    {
        auto const id = ++m_next_id;
        auto line = json { { "id", id }, { "method", method }, { "params", std::move(params) } }.dump() + "\n";
        if (::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return nullptr;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto next = read_line(deadline);
            if (!next)
                return nullptr;
            auto reply = json::parse(*next, nullptr, false);
            if (reply.is_object() && reply.contains("id") && reply["id"] == id)
                return reply.contains("result") ? reply["result"] : reply;
        }
        return nullptr;
    }

private:
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline)
    {
        while (true) {
            if (auto at = m_buffer.find('\n'); at != std::string::npos) {
                auto line = m_buffer.substr(0, at);
                m_buffer.erase(0, at + 1);
                return line;
            }
            // Answers are small; a runaway peer must not grow the buffer without end.
            if (m_buffer.size() > (8u << 20))
                return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[65536];
            auto n = ::recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int m_fd = -1;
    std::uint64_t m_next_id = 0;
    std::string m_buffer;
};

// The titles the daemon lists (hidden chats left out).
std::vector<std::string> listed_titles(LineClient& client)
{
    std::vector<std::string> titles;
    auto list = client.call("session.list", json::object());
    if (list.is_object() && list["sessions"].is_array())
        for (auto const& s : list["sessions"])
            titles.push_back(s.value("title", ""));
    return titles;
}

json session_named(LineClient& client, std::string const& title)
{
    auto list = client.call("session.list", { { "include_hidden", true } });
    if (list.is_object() && list["sessions"].is_array())
        for (auto const& s : list["sessions"])
            if (s.value("title", "") == title)
                return s;
    return nullptr;
}

// A script that finds the sidebar row of a chat by the start of its accessible name.
std::string row(std::string const& title)
{
    return "[...document.querySelectorAll('[data-rail-item=\"chat\"]')].find(b => (b.getAttribute('aria-label') ?? '')"
           ".startsWith(" + json(title + ",").dump() + "))";
}

std::string has_row(std::string const& title, std::string const& mark = {})
{
    auto condition = "const r = " + row(title) + "; return r !== undefined";
    if (!mark.empty())
        condition += " && r.getAttribute('aria-label').includes(" + json(mark).dump() + ")";
    return condition;
}

class SidebarWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(project);
        daemon = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("gw").string(), "serve", "--data-dir", home.gw_data_dir().string() },
            home.environment(), home.root() / "gw.log");
        auto socket = home.gw_data_dir() / "gw.sock";
        for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) // 30 s: a loaded machine starts it slowly
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(std::filesystem::exists(socket));
        other = std::make_unique<LineClient>(socket);
        ASSERT_TRUE(other->connected());
    }

    json create(std::string const& title)
    {
        return other->call("session.create", { { "workspace_path", project.string() }, { "title", title } });
    }

    TestHome home;
    std::filesystem::path project = home.root() / "work" / "web";
    std::unique_ptr<test_support::Child> daemon;
    std::unique_ptr<LineClient> other;
};

TEST_F(SidebarWindowTest, ChatsOfTheLocalMachineFollowTheDaemon)
{
    ASSERT_TRUE(create("First chat").is_object());

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("const m = document.querySelector('[data-host=\"local\"]'); return m !== null && m.dataset.health === 'up'", 30s))
        << app.execute("return (document.querySelector('[data-host=\"local\"]')?.dataset.health ?? 'no row') + ' | ' + document.body.innerHTML.length + ' | ' + document.body.innerText.slice(0, 300)").dump();
    ASSERT_TRUE(app.wait_for(has_row("First chat"), 20s)) << app.execute("return document.body.innerText").dump();
    EXPECT_EQ(app.execute("return document.querySelector('[data-rail-item=\"project\"] > span').textContent"), "web");

    // A chat another client starts shows up within the long poll.
    auto second = create("Second chat");
    ASSERT_TRUE(second.is_object() && second.contains("session")) << second.dump();
    EXPECT_TRUE(app.wait_for(has_row("Second chat"), 30s)) << app.execute("return document.body.innerText").dump();

    // The scripted agent answers a prompt; the chat, not open, is then unread.
    auto turn = other->call("session.prompt",
        { { "session_id", second["session"]["id"] }, { "content", json::array({ { { "type", "text" }, { "text", "hello" } } }) } });
    ASSERT_TRUE(turn.is_object() && turn.contains("turn_id")) << turn.dump();
    EXPECT_TRUE(app.wait_for(has_row("Second chat", "Unread"), 30s)) << app.execute("return document.body.innerText").dump();

    // Renaming in place: a double click on the title, a new name, Enter.
    app.execute("const r = " + row("First chat") + "; r.click(); r.click();");
    ASSERT_TRUE(app.wait_for("return document.querySelector('input[aria-label=\"Chat name\"]') !== null", 5s));
    app.execute(R"JS(
        const input = document.querySelector('input[aria-label="Chat name"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Renamed chat');
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    )JS");
    EXPECT_TRUE(eventually([&] { return session_named(*other, "Renamed chat").is_object(); }, 10s));
    EXPECT_TRUE(app.wait_for(has_row("Renamed chat"), 10s));

    // Pinning from the row's menu (a right click opens it). The row may be drawn anew as the
    // daemon's answer to the rename comes in, taking the menu or a click made just before with it,
    // so the right click and the choice are made again until the daemon has the pin.
    auto const menu_open = "return [...document.querySelectorAll('[role=\"menuitem\"]')].some(i => i.textContent === 'Pin chat')";
    auto const pinned = [&] { return session_named(*other, "Renamed chat").value("pinned_at", json()).is_number(); };
    bool pin_sent = false;
    for (auto deadline = std::chrono::steady_clock::now() + 40s; !pinned() && std::chrono::steady_clock::now() < deadline;) {
        app.execute("const r = " + row("Renamed chat") + "; r?.parentElement.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));");
        if (!app.wait_for(menu_open, 2s))
            continue;
        app.execute("[...document.querySelectorAll('[role=\"menuitem\"]')].find(i => i.textContent === 'Pin chat')?.click()");
        pin_sent = eventually(pinned, 5s);
    }
    EXPECT_TRUE(pin_sent || pinned()) << session_named(*other, "Renamed chat").dump() << app.execute("return document.body.innerText").dump();
    EXPECT_TRUE(app.wait_for(has_row("Renamed chat", "pinned"), 10s));

    // Archiving the open chat: it leaves the sidebar at once. A daemon that cannot tell the chat's
    // checkouts makes the page ask first.
    app.execute("const r = " + row("Renamed chat") + "; r.click();");
    ASSERT_TRUE(app.wait_for("const h = JSON.parse(sessionStorage.getItem('gw.viewHistory.v1')); return h.stack[h.index].kind === 'chat'", 5s));
    app.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', code: 'KeyE', ctrlKey: true, bubbles: true, cancelable: true }))");
    ASSERT_TRUE(app.wait_for("const r = " + row("Renamed chat") + "; return r === undefined", 5s));
    auto const asked = "[...document.querySelectorAll('[role=\"dialog\"] h2')].some(h => h.textContent === 'Archive without checking branches?')";
    if (app.wait_for(std::string("return ") + asked, 3s))
        app.execute("[...document.querySelectorAll('[role=\"dialog\"] button')].find(b => b.textContent === 'Archive anyway').click()");
    EXPECT_TRUE(eventually([&] {
        auto titles = listed_titles(*other);
        return std::find(titles.begin(), titles.end(), "Renamed chat") == titles.end();
    }, 10s));

    // Undo brings it back on the daemon and in the sidebar.
    ASSERT_TRUE(app.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Undo')", 5s));
    // The archive question replaced the first toast; only the newest one offers Undo.
    EXPECT_TRUE(app.wait_for("return [...document.querySelectorAll('button')].filter(b => b.textContent === 'Undo').length === 1", 5s));
    app.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Undo').click()");
    EXPECT_TRUE(eventually([&] {
        auto titles = listed_titles(*other);
        return std::find(titles.begin(), titles.end(), "Renamed chat") != titles.end();
    }, 10s)) << session_named(*other, "Renamed chat").dump() << app.execute("return document.body.innerText").dump();
    EXPECT_TRUE(app.wait_for(has_row("Renamed chat"), 10s));
}

}

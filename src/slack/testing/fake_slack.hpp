// Test helpers for the Slack module: a stand-in Web API on 127.0.0.1 that records every call and
// answers from a script, and a scope that points the module at it and at a private data directory.
//
//   FakeSlack slack;
//   slack.on("auth.test", [](FakeSlack::Call const&) { return FakeSlack::ok({{"user_id", "U1"}}); });
//   SlackScope scope(slack);                    // calls go to the stand-in, files to a temp dir
#pragma once

#include "platform/unix/testing/scoped_env.hpp"
#include "rt/testing/run.hpp"
#include "slack/slack.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace slack::testing {

using nlohmann::json;

class FakeSlack {
public:
    struct Call {
        std::string method;
        std::string authorization;
        std::string content_type;
        std::string user_agent;
        std::string body;
        std::vector<std::pair<std::string, std::string>> params;

        std::string param(std::string const& name) const
        {
            for (auto const& [key, value] : params)
                if (key == name)
                    return value;
            return {};
        }
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
        // Holds the answer back until the stand-in is released (a server that never answers).
        bool hang = false;
    };

    using Handler = std::function<Reply(Call const&)>;

    static Reply ok(json members = json::object())
    {
        members["ok"] = true;
        return {200, members.dump()};
    }
    static Reply refuse(std::string const& error, json members = json::object())
    {
        members["ok"] = false;
        members["error"] = error;
        return {200, members.dump()};
    }

    FakeSlack()
    {
        m_server.Post(R"(/api/([A-Za-z.]+))", [this](httplib::Request const& request, httplib::Response& response) {
            Call call;
            call.method = request.matches[1];
            call.authorization = request.get_header_value("Authorization");
            call.content_type = request.get_header_value("Content-Type");
            call.user_agent = request.get_header_value("User-Agent");
            call.body = request.body;
            call.params = decode_form(request.body);
            Handler handler;
            {
                std::lock_guard lock(m_lock);
                m_calls.push_back(call);
                if (auto found = m_handlers.find(call.method); found != m_handlers.end())
                    handler = found->second;
            }
            Reply reply = handler ? handler(call) : refuse("unknown_method");
            if (reply.hang) {
                std::unique_lock lock(m_lock);
                m_released.wait(lock, [this] { return m_release; });
                return;
            }
            response.status = reply.status;
            for (auto const& [name, value] : reply.headers)
                response.set_header(name, value);
            response.set_content(reply.body, "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("the stand-in Slack could not listen");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // The socket listens from the bind on; this only waits for the accept loop to start.
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeSlack()
    {
        release();
        m_server.stop();
        m_thread.join();
    }

    FakeSlack(FakeSlack const&) = delete;
    FakeSlack& operator=(FakeSlack const&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/api/"; }

    void on(std::string const& method, Handler handler)
    {
        std::lock_guard lock(m_lock);
        m_handlers[method] = std::move(handler);
    }

    void release()
    {
        std::lock_guard lock(m_lock);
        m_release = true;
        m_released.notify_all();
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    std::vector<Call> calls_of(std::string const& method) const
    {
        std::vector<Call> found;
        for (auto& call : calls())
            if (call.method == method)
                found.push_back(call);
        return found;
    }

    void clear_calls()
    {
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }

    static std::vector<std::pair<std::string, std::string>> decode_form(std::string const& body)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (body.empty())
            return pairs;
        auto decode = [](std::string_view text) {
            std::string out;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '%' && i + 2 < text.size()) {
                    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += text[i];
                }
            }
            return out;
        };
        std::string_view rest = body;
        while (true) {
            auto const amp = rest.find('&');
            auto const piece = rest.substr(0, amp);
            auto const eq = piece.find('=');
            pairs.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
            if (amp == std::string_view::npos)
                break;
            rest.remove_prefix(amp + 1);
        }
        return pairs;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_released;
    bool m_release = false;
    std::map<std::string, Handler> m_handlers;
    std::vector<Call> m_calls;
};

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "slacktest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// For one test: the Web API is the stand-in (workspace links under "slack.com"), the client data
// directory a temporary one, and the direct-message cache empty.
class SlackScope {
public:
    explicit SlackScope(FakeSlack const& slack, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        m_env.set("GW_CLIENT_DATA_DIR", m_dir.path().string());
        detail::set_endpoint(Endpoint {slack.base(), "slack.com", limit});
        forget_dm_channel();
    }
    ~SlackScope()
    {
        detail::set_endpoint(std::nullopt);
        forget_dm_channel();
    }
    SlackScope(SlackScope const&) = delete;
    SlackScope& operator=(SlackScope const&) = delete;

    std::filesystem::path const& data_dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
    platform::unix::testing::ScopedEnv m_env;
};

// Runs one of the module's coroutines to its end on a context of the test's own.
template<class F>
auto run(F make)
{
    asio::io_context io;
    return rt::testing::run(io, std::move(make), std::chrono::seconds(60));
}

}

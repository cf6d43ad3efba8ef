// The stand-in account site: the site API the app signs in with (device code, token, session,
// sign-out, relay endpoints), served by cpp-httplib on 127.0.0.1 with scripted replies and fault
// switches. Tests run it in their own process; `kest_site` runs it as a program, and its control
// paths under "/_stand_in/" script it from outside.
//
//   site::Site site;                                   // listening on a free port
//   site.script([](site::Script& s) { s.session = site::SessionMode::rotate; });
//   auto seen = site.requests();                       // every request, in order
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace site {

// How "/api/auth/device/code" answers.
enum class CodeMode {
    ok,            // a device code as an object
    array,         // the same values as an array
    no_interval,   // "interval" left out
    null_complete, // "verification_uri_complete" null
    missing_expires,
    html_500,      // status 500 with an HTML page
    refused,       // status 400 {"error": "invalid_client"}
    unsafe_page,   // a verification page that is not https ("javascript:...")
    silent,        // never answers
};

// One reply of "/api/auth/device/token"; the queue is played in order, then `pending` (or a token
// once the code was approved through "/device/approve").
enum class TokenReply {
    pending,
    slow_down,
    expired,
    denied,
    invalid_grant, // 400 {"error": "invalid_grant"}
    empty_503,     // 503 with an empty body
    no_token_200,  // 200 {} without "access_token"
    token,         // 200 {"access_token": ...}
    token_array,   // 200 ["..."]
    token_cut,     // 200 with the token's text cut off mid-string (the token is "access-secret-cut")
    silent,
};

// How "/api/auth/get-session" answers a known token.
enum class SessionMode {
    ok,       // {"user": {...}, "session": {...}}
    array,    // [{user}]
    rotate,   // ok, with "set-auth-token" naming a new token; the old one stops working
    null,     // null: no session
    unauthorized,
    html,     // 200 with an HTML page
    no_user,  // 200 {}
    silent,
};

// A reply status for the simple endpoints (sign-out, relay endpoints).
enum class SimpleMode {
    ok,
    unauthorized,
    server_error,
    silent,
};

struct Script {
    CodeMode code = CodeMode::ok;
    std::string user_code = "abcd-efgh";
    std::optional<std::uint64_t> interval = 1;
    std::uint64_t expires_in = 900;
    std::deque<TokenReply> tokens;
    SessionMode session = SessionMode::ok;
    SimpleMode sign_out = SimpleMode::ok;
    SimpleMode relay_endpoints = SimpleMode::ok;
    // Every answer of the site API waits this long first.
    std::chrono::milliseconds delay {0};
    // Every answer is a 302 to this origin instead (the same path), when set.
    std::optional<std::string> redirect_to;
    // The account's machines: GET "/api/machines" answers `machines_body` with `machines_status`
    // (a 2xx for a token the site does not know is a 401); DELETE "/api/machines" and POST
    // "/api/machines/approve" answer their status with their body.
    int machines_status = 200;
    std::string machines_body = R"({"machines": []})";
    int remove_status = 200;
    std::string remove_body = "{}";
    int approve_status = 200;
    std::string approve_body = "{}";
    nlohmann::json user = {{"id", "user-1"}, {"name", "Test User"}, {"email", "test@example.com"},
        {"emailVerified", true}, {"image", nullptr}};
};

struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
};

class Site {
public:
    // Listens on 127.0.0.1 at `port` (0: a free one) and serves from a thread of its own.
    explicit Site(int port = 0);
    ~Site();
    Site(Site const&) = delete;
    Site& operator=(Site const&) = delete;

    int port() const { return m_port; }
    std::string origin() const;

    // Changes the script under the site's lock.
    void script(std::function<void(Script&)> change);
    // Approves the pending device code (what the browser page's button does).
    void approve();
    // A session token the site knows, as if issued earlier (for a stored account.json).
    std::string issue_token();
    bool knows(std::string const& token) const;
    std::vector<Seen> requests() const;
    std::vector<Seen> requests_to(std::string const& path) const;
    // Silent answers wait until this (or the site's end).
    void release_silent();

private:
    void route();
    bool hold_silent();
    nlohmann::json session_user() const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_listen_ended {false};
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_release;
    bool m_released = false;
    Script m_script;
    std::vector<Seen> m_seen;
    std::set<std::string> m_tokens;
    std::map<std::string, bool> m_devices; // device code -> approved
    int m_next = 0;
};

// Readers of the control paths' names ("pending", "rotate", ...); nothing for an unknown one.
std::optional<CodeMode> code_mode(std::string_view name);
std::optional<TokenReply> token_reply(std::string_view name);
std::optional<SessionMode> session_mode(std::string_view name);
std::optional<SimpleMode> simple_mode(std::string_view name);

// Applies a control body {"code", "user_code", "interval", "expires_in", "tokens": [...],
// "session", "sign_out", "relay_endpoints", "redirect_to", "machines" (the list reply),
// "machines_status", "approve_status", "approve_body", "remove_status", "remove_body"} to
// `script`; the error names a bad key.
std::optional<std::string> apply_control(Script& script, nlohmann::json const& body);

}

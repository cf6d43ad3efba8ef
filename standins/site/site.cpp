/*
 * Serves a scripted account site on the loopback interface: device sign-in, sessions, relay
 * endpoints and machine lists, with replies that a test can bend into errors, odd shapes or
 * silence. A request first passes the redirect check, then a wrapper that records it and applies
 * the scripted delay, then its handler, which picks the answer from the script. The script,
 * devices, tokens and request log are shared between the server's worker threads and the test, and
 * m_mutex guards them. A device code leads to a token, and that token is what the later endpoints
 * look for.
 */
#include "site.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace site {

namespace {

// A silent answer holds its connection at most this long, so that a forgotten test never hangs.
constexpr auto SILENT_LIMIT = std::chrono::seconds(60);

// These tables map the names used in a control body to enum values. The size is written out, so
// adding a name means raising it; a size that is too large would leave a value-initialised entry
// at the end.
constexpr std::array<std::pair<std::string_view, CodeMode>, 9> CODE_MODES {{
    {"ok", CodeMode::ok},
    {"array", CodeMode::array},
    {"no_interval", CodeMode::no_interval},
    {"null_complete", CodeMode::null_complete},
    {"missing_expires", CodeMode::missing_expires},
    {"html_500", CodeMode::html_500},
    {"refused", CodeMode::refused},
    {"unsafe_page", CodeMode::unsafe_page},
    {"silent", CodeMode::silent},
}};

constexpr std::array<std::pair<std::string_view, TokenReply>, 11> TOKEN_REPLIES {{
    {"pending", TokenReply::pending},
    {"slow_down", TokenReply::slow_down},
    {"expired", TokenReply::expired},
    {"denied", TokenReply::denied},
    {"invalid_grant", TokenReply::invalid_grant},
    {"empty_503", TokenReply::empty_503},
    {"no_token_200", TokenReply::no_token_200},
    {"token", TokenReply::token},
    {"token_array", TokenReply::token_array},
    {"token_cut", TokenReply::token_cut},
    {"silent", TokenReply::silent},
}};

constexpr std::array<std::pair<std::string_view, SessionMode>, 8> SESSION_MODES {{
    {"ok", SessionMode::ok},
    {"array", SessionMode::array},
    {"rotate", SessionMode::rotate},
    {"null", SessionMode::null},
    {"unauthorized", SessionMode::unauthorized},
    {"html", SessionMode::html},
    {"no_user", SessionMode::no_user},
    {"silent", SessionMode::silent},
}};

constexpr std::array<std::pair<std::string_view, SimpleMode>, 4> SIMPLE_MODES {{
    {"ok", SimpleMode::ok},
    {"unauthorized", SimpleMode::unauthorized},
    {"server_error", SimpleMode::server_error},
    {"silent", SimpleMode::silent},
}};

// A linear scan with exact, case-sensitive matching. An unknown name gives nullopt, which
// apply_control turns into an error.
template<typename E, std::size_t N>
std::optional<E> lookup(std::array<std::pair<std::string_view, E>, N> const& table, std::string_view name)
{
    for (auto const& [text, value] : table)
        if (text == name)
            return value;
    return std::nullopt;
}

// Callers write bodies as nested braces, and nlohmann::json decides the shape: when every element
// is a pair that starts with a string, as in {{"error", "x"}}, the result is an object, otherwise
// an array.
void json_reply(httplib::Response& res, int status, nlohmann::json const& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

constexpr char const HTML_PAGE[] = "<!doctype html><html><body><h1>Something went wrong</h1></body></html>";

std::string bearer_of(httplib::Request const& req)
{
    auto value = req.get_header_value("Authorization");
    // The prefix is seven characters long, so "Bearer session-1" gives "session-1". The match is
    // case-sensitive, and a missing header or another scheme gives an empty string.
    if (value.starts_with("Bearer "))
        return value.substr(7);
    return {};
}

}

std::optional<CodeMode> code_mode(std::string_view name) { return lookup(CODE_MODES, name); }
std::optional<TokenReply> token_reply(std::string_view name) { return lookup(TOKEN_REPLIES, name); }
std::optional<SessionMode> session_mode(std::string_view name) { return lookup(SESSION_MODES, name); }
std::optional<SimpleMode> simple_mode(std::string_view name) { return lookup(SIMPLE_MODES, name); }

// Changes just the keys that are present and returns an error text, or nullopt on success. Keys
// are applied one by one as they are visited, so those handled before a bad one keep their new
// values. It takes no lock: callers run it inside Site::script.
std::optional<std::string> apply_control(Script& script, nlohmann::json const& body)
{
    // Also catches text that was not JSON: the callers parse without exceptions, and a failed
    // parse yields a discarded value, which is not an object.
    if (!body.is_object())
        return "the control body must be an object";
    for (auto const& [key, value] : body.items()) {
        auto bad = [&] { return std::optional<std::string>("bad value for " + key); };
        if (key == "code") {
            auto mode = value.is_string() ? code_mode(value.get<std::string>()) : std::nullopt;
            if (!mode)
                return bad();
            script.code = *mode;
        } else if (key == "user_code") {
            if (!value.is_string())
                return bad();
            script.user_code = value.get<std::string>();
        } else if (key == "interval") {
            // Null is a valid setting here and makes the reply carry "interval": null. Leaving the
            // field out altogether is the job of the no_interval mode.
            if (value.is_null())
                script.interval.reset();
            else if (value.is_number_unsigned())
                script.interval = value.get<std::uint64_t>();
            else
                return bad();
        } else if (key == "expires_in") {
            // A parsed 300 counts as unsigned, while -1 and 300.0 do not and are refused.
            if (!value.is_number_unsigned())
                return bad();
            script.expires_in = value.get<std::uint64_t>();
        } else if (key == "tokens") {
            if (!value.is_array())
                return bad();
            // Replies are gathered in a local queue first, so a bad name in the middle of the list
            // leaves the old queue untouched.
            std::deque<TokenReply> replies;
            for (auto const& item : value) {
                auto reply = item.is_string() ? token_reply(item.get<std::string>()) : std::nullopt;
                if (!reply)
                    return bad();
                replies.push_back(*reply);
            }
            script.tokens = std::move(replies);
        } else if (key == "session") {
            auto mode = value.is_string() ? session_mode(value.get<std::string>()) : std::nullopt;
            if (!mode)
                return bad();
            script.session = *mode;
        } else if (key == "sign_out" || key == "relay_endpoints") {
            auto mode = value.is_string() ? simple_mode(value.get<std::string>()) : std::nullopt;
            if (!mode)
                return bad();
            (key == "sign_out" ? script.sign_out : script.relay_endpoints) = *mode;
        } else if (key == "redirect_to") {
            if (value.is_null())
                script.redirect_to.reset();
            else if (value.is_string())
                script.redirect_to = value.get<std::string>();
            else
                return bad();
        } else if (key == "delay_ms") {
            if (!value.is_number_unsigned())
                return bad();
            script.delay = std::chrono::milliseconds(value.get<std::uint64_t>());
        } else if (key == "user") {
            if (!value.is_object())
                return bad();
            script.user = value;
        } else if (key == "machines_status" || key == "remove_status" || key == "approve_status") {
            // Limits the value to the range of HTTP status codes: 100 and 599 pass, 99 and 600 do
            // not.
            if (!value.is_number_integer() || value.get<int>() < 100 || value.get<int>() > 599)
                return bad();
            (key == "machines_status" ? script.machines_status
                    : key == "remove_status" ? script.remove_status
                                             : script.approve_status) = value.get<int>();
        } else if (key == "machines" || key == "remove_body" || key == "approve_body") {
            // "machines" is the list reply as JSON; the bodies are any JSON, sent as they are.
            (key == "machines" ? script.machines_body
                    : key == "remove_body" ? script.remove_body
                                           : script.approve_body) = value.dump();
        } else {
            return "unknown control key " + key;
        }
    }
    return std::nullopt;
}

Site::Site(int port)
    : m_server(std::make_unique<httplib::Server>())
{
    // A silent or delayed reply occupies its worker for the whole wait, so the pool size bounds
    // how many can be held while others are still served.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(8); };
    route();
    // Binding happens here, before the thread starts, so the port is known when the constructor
    // returns and handlers can read it without a lock. A fixed port that cannot be bound gives -1,
    // no thread is started, and the caller has to check port().
    m_port = port == 0 ? m_server->bind_to_any_port("127.0.0.1") : (m_server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (m_port > 0) {
        m_thread = std::thread([this] {
            m_server->listen_after_bind();
            m_listen_ended.store(true);
        });
        // A stop that came before the loop runs would be lost, and the join would never return.
        while (!m_server->is_running() && !m_listen_ended.load())
            std::this_thread::yield();
    }
}

Site::~Site()
{
    // Must come before the stop and join: workers parked in hold_silent would otherwise keep the
    // server from finishing for up to SILENT_LIMIT.
    release_silent();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string Site::origin() const { return fmt::format("http://127.0.0.1:{}", m_port); }

// Runs the callback with m_mutex held, so a handler sees all of a change or none of it. The
// callback must not call Site methods that take the same lock.
void Site::script(std::function<void(Script&)> change)
{
    std::scoped_lock lock(m_mutex);
    change(m_script);
}

void Site::approve()
{
    std::scoped_lock lock(m_mutex);
    // Marks all devices known at this moment, whichever user code was shown. One created
    // afterwards starts unapproved.
    for (auto& [code, approved] : m_devices)
        approved = true;
}

// Gives a test a valid token without the device flow. The counter is shared with device codes and
// other tokens, so numbers do not repeat but may skip: after device-1 the next one is session-2.
std::string Site::issue_token()
{
    std::scoped_lock lock(m_mutex);
    auto token = fmt::format("session-{}", ++m_next);
    m_tokens.insert(token);
    return token;
}

bool Site::knows(std::string const& token) const
{
    std::scoped_lock lock(m_mutex);
    return m_tokens.contains(token);
}

std::vector<Seen> Site::requests() const
{
    std::scoped_lock lock(m_mutex);
    return m_seen;
}

std::vector<Seen> Site::requests_to(std::string const& path) const
{
    std::vector<Seen> out;
    // requests() returns a copy taken under the lock, so the filtering runs without it. The path
    // must match exactly.
    for (auto& seen : requests())
        if (seen.path == path)
            out.push_back(seen);
    return out;
}

void Site::release_silent()
{
    std::scoped_lock lock(m_mutex);
    // The flag is set as well as the waiters woken, so a hold that begins after this call passes
    // straight through.
    m_released = true;
    m_release.notify_all();
}

// Takes m_mutex itself, so callers release their own lock first. The wait gives the mutex up while
// it sleeps, which lets other requests and release_silent go on.
bool Site::hold_silent()
{
    std::unique_lock lock(m_mutex);
    m_release.wait_for(lock, SILENT_LIMIT, [&] { return m_released; });
    return true;
}

// Reads the script without locking; the session handler calls it with m_mutex already held.
nlohmann::json Site::session_user() const { return m_script.user; }

// Registers all routes and has to run before the server listens. The handlers capture `this`, so
// the Site must outlive the server thread, which the destructor's join ensures.
void Site::route()
{
    // A scripted redirect answers before any endpoint does (the body is not read for it).
    m_server->set_pre_routing_handler([this](httplib::Request const& req, httplib::Response& res) {
        std::scoped_lock lock(m_mutex);
        // Control paths are exempt, or a redirect set from outside could not be switched off again
        // that way.
        if (m_script.redirect_to && !req.path.starts_with("/_stand_in/")) {
            // A redirected request never reaches the wrapper below, so it is recorded here.
            m_seen.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
            res.status = 302;
            res.set_header("Location", *m_script.redirect_to + req.path);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every request an endpoint answers is recorded, body included, before its scripted delay.
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;
    auto recorded = [this](Handler handler) {
        return [this, handler = std::move(handler)](httplib::Request const& req, httplib::Response& res) {
            std::chrono::milliseconds delay {0};
            {
                // The lock covers just the log entry and the read of the delay. Sleeping with it
                // held would stall all other requests, and the handlers take the same mutex
                // themselves.
                std::scoped_lock lock(m_mutex);
                m_seen.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
                // The delay applies to the API alone; the browser pages and control paths answer
                // at once.
                if (req.path.starts_with("/api/"))
                    delay = m_script.delay;
            }
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            handler(req, res);
        };
    };

    m_server->Post("/api/auth/device/code", recorded([this](httplib::Request const&, httplib::Response& res) {
        std::unique_lock lock(m_mutex);
        auto const mode = m_script.code;
        // Handled before a device is created, so a silent request leaves no pending code behind.
        // The lock is released first because hold_silent takes it.
        if (mode == CodeMode::silent) {
            lock.unlock();
            hold_silent();
            return;
        }
        auto device = fmt::format("device-{}", ++m_next);
        // False means not yet approved. The device is registered before the mode is examined, so
        // the error replies below use up a number too.
        m_devices[device] = false;
        auto const page = origin() + "/device";
        nlohmann::json interval = m_script.interval ? nlohmann::json(*m_script.interval) : nlohmann::json(nullptr);
        nlohmann::json complete = page + "?user_code=" + m_script.user_code;
        switch (mode) {
        case CodeMode::html_500:
            res.status = 500;
            res.set_content(HTML_PAGE, "text/html");
            return;
        case CodeMode::refused:
            return json_reply(res, 400, {{"error", "invalid_client"}});
        case CodeMode::array:
            // The same six values as the object reply, but without names: the elements are not
            // name/value pairs, so the braces make an array.
            return json_reply(res, 200, {device, m_script.user_code, page, complete, m_script.expires_in, interval});
        default:
            break;
        }
        nlohmann::json body = {{"device_code", device}, {"user_code", m_script.user_code}, {"verification_uri", page},
            {"verification_uri_complete", complete}, {"expires_in", m_script.expires_in}, {"interval", interval}};
        // The remaining modes start from the complete, valid body and spoil one aspect of it, so a
        // test can tell which one the client reacted to.
        if (mode == CodeMode::no_interval)
            body.erase("interval");
        if (mode == CodeMode::null_complete)
            body["verification_uri_complete"] = nullptr;
        if (mode == CodeMode::missing_expires)
            body.erase("expires_in");
        if (mode == CodeMode::unsafe_page) {
            body["verification_uri"] = "javascript:alert(1)";
            body["verification_uri_complete"] = "javascript:alert(1)";
        }
        json_reply(res, 200, body);
    }));

    m_server->Post("/api/auth/device/token", recorded([this](httplib::Request const& req, httplib::Response& res) {
        // Input that is not JSON, not an object or without a string device_code ends up as an
        // empty device name and goes through the same lookup as an unknown code.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        std::string device = body.is_object() && body.value("device_code", nlohmann::json()).is_string()
            ? body["device_code"].get<std::string>()
            : std::string();
        std::unique_lock lock(m_mutex);
        auto known = m_devices.find(device);
        // Checked before the script is consulted, so a request with an unknown code does not use
        // up a scripted reply.
        if (known == m_devices.end())
            return json_reply(res, 400, {{"error", "invalid_grant"}});
        TokenReply reply = TokenReply::pending;
        // Scripted replies take precedence over approval and are used once, in order. With
        // "slow_down", "token" queued, the second poll gets a token even if nobody approved. Once
        // the queue is empty, the approval flag decides between a token and pending.
        if (!m_script.tokens.empty()) {
            reply = m_script.tokens.front();
            m_script.tokens.pop_front();
        } else if (known->second) {
            reply = TokenReply::token;
        }
        // Called just by the replies that hand out a token. It also erases the device, so a code
        // is good for one token and a later poll with it gets invalid_grant. The iterator is
        // invalid afterwards, so it must run at most once per request.
        auto issue = [&] {
            auto token = fmt::format("access-{}", ++m_next);
            m_tokens.insert(token);
            m_devices.erase(known);
            return token;
        };
        switch (reply) {
        case TokenReply::pending:
            return json_reply(res, 400, {{"error", "authorization_pending"}});
        case TokenReply::slow_down:
            return json_reply(res, 400, {{"error", "slow_down"}});
        case TokenReply::expired:
            return json_reply(res, 400, {{"error", "expired_token"}});
        case TokenReply::denied:
            return json_reply(res, 400, {{"error", "access_denied"}});
        case TokenReply::invalid_grant:
            return json_reply(res, 400, {{"error", "invalid_grant"}});
        case TokenReply::empty_503:
            res.status = 503;
            return;
        case TokenReply::no_token_200:
            return json_reply(res, 200, nlohmann::json::object());
        case TokenReply::token:
            return json_reply(res, 200, {{"access_token", issue()}, {"token_type", "Bearer"}});
        case TokenReply::token_array:
            return json_reply(res, 200, nlohmann::json::array({issue()}));
        case TokenReply::token_cut:
            res.status = 200;
            // The text lacks its closing quote and brace, so the client gets a success status with
            // a body that does not parse. No token is issued and the device stays known.
            res.set_content(R"({"access_token": "access-secret-cut)", "application/json");
            return;
        case TokenReply::silent:
            lock.unlock();
            hold_silent();
            return;
        }
    }));

    m_server->Get("/api/auth/get-session", recorded([this](httplib::Request const& req, httplib::Response& res) {
        auto const token = bearer_of(req);
        std::unique_lock lock(m_mutex);
        auto const mode = m_script.session;
        if (mode == SessionMode::silent) {
            lock.unlock();
            hold_silent();
            return;
        }
        // This reply and the HTML one do not depend on the token. The modes further down need a
        // known token first.
        if (mode == SessionMode::unauthorized)
            return json_reply(res, 401, {{"error", "unauthorized"}});
        if (mode == SessionMode::html) {
            res.status = 200;
            res.set_content(HTML_PAGE, "text/html");
            return;
        }
        // An unknown token is answered with status 200 and a JSON null, not with 401, so a client
        // has to look at the body to learn that it is signed out.
        if (mode == SessionMode::null || !m_tokens.contains(token))
            return json_reply(res, 200, nullptr);
        if (mode == SessionMode::no_user)
            return json_reply(res, 200, nlohmann::json::object());
        if (mode == SessionMode::array)
            return json_reply(res, 200, nlohmann::json::array({session_user()}));
        // Swaps the token under the lock: the fresh one travels in the header, and the old one
        // gets null from the next call on. A client that ignores the header loses its session.
        if (mode == SessionMode::rotate) {
            auto fresh = fmt::format("rotated-{}", ++m_next);
            m_tokens.erase(token);
            m_tokens.insert(fresh);
            res.set_header("set-auth-token", fresh);
        }
        json_reply(res, 200, {{"user", session_user()}, {"session", {{"id", "s-1"}}}});
    }));

    m_server->Post("/api/auth/sign-out", recorded([this](httplib::Request const& req, httplib::Response& res) {
        std::unique_lock lock(m_mutex);
        auto const mode = m_script.sign_out;
        if (mode == SimpleMode::silent) {
            lock.unlock();
            hold_silent();
            return;
        }
        if (mode == SimpleMode::unauthorized)
            return json_reply(res, 401, {{"error", "unauthorized"}});
        if (mode == SimpleMode::server_error)
            return json_reply(res, 500, {{"error", "server_error"}});
        // Reached in the ok mode alone, so after a scripted failure the token still works. Erasing
        // an unknown token does nothing, and the reply is still a success.
        m_tokens.erase(bearer_of(req));
        json_reply(res, 200, {{"success", true}});
    }));

    auto endpoints = [this](httplib::Request const& req, httplib::Response& res) {
        std::unique_lock lock(m_mutex);
        auto const mode = m_script.relay_endpoints;
        if (mode == SimpleMode::silent) {
            lock.unlock();
            hold_silent();
            return;
        }
        // The token is checked before the scripted server error, so an unknown token gets 401 even
        // in the server_error mode.
        if (mode == SimpleMode::unauthorized || !m_tokens.contains(bearer_of(req)))
            return json_reply(res, 401, {{"error", "unauthorized"}});
        if (mode == SimpleMode::server_error)
            return json_reply(res, 500, {{"error", "server_error"}});
        json_reply(res, 200, {{"ok", true}});
    };
    m_server->Post("/api/relay/endpoints", recorded(endpoints));
    m_server->Delete("/api/relay/endpoints", recorded(endpoints));

    // The account's machines.
    auto canned = [this](int Script::*status, std::string Script::*body) {
        return [this, status, body](httplib::Request const& req, httplib::Response& res) {
            std::unique_lock lock(m_mutex);
            res.status = m_script.*status;
            // A token is needed for scripted successes only. A scripted 503 is sent with its body
            // to anyone, while a scripted 200 turns into 401 for an unknown token.
            if (res.status >= 200 && res.status < 300 && !m_tokens.contains(bearer_of(req)))
                return json_reply(res, 401, {{"error", "unauthorized"}});
            res.set_content(m_script.*body, "application/json");
        };
    };
    m_server->Get("/api/machines", recorded(canned(&Script::machines_status, &Script::machines_body)));
    m_server->Delete("/api/machines", recorded(canned(&Script::remove_status, &Script::remove_body)));
    m_server->Post("/api/machines/approve", recorded(canned(&Script::approve_status, &Script::approve_body)));

    // The browser's side of the sign-in, for trying it by hand.
    m_server->Get("/device", recorded([this](httplib::Request const& req, httplib::Response& res) {
        auto code = req.get_param_value("user_code");
        res.set_content(fmt::format("<!doctype html><html><body><h1>Confirm {}</h1><form method=\"post\" "
                                    "action=\"/device/approve\"><button>Approve</button></form></body></html>",
                            code.empty() ? std::string("the code") : code),
            "text/html");
    }));
    m_server->Post("/device/approve", recorded([this](httplib::Request const&, httplib::Response& res) {
        // Called without the lock, which approve takes itself. It approves all pending devices,
        // not just the code shown on the page.
        approve();
        res.set_content("<!doctype html><html><body><h1>Approved. You can go back to the app.</h1></body></html>",
            "text/html");
    }));

    // Control paths for scripting the program from outside.
    m_server->Post("/_stand_in/script", recorded([this](httplib::Request const& req, httplib::Response& res) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        std::optional<std::string> error;
        // Parsing happens outside the lock, and script() then applies the whole body under it. The
        // next request sees the new script.
        script([&](Script& s) { error = apply_control(s, body); });
        if (error)
            return json_reply(res, 400, {{"error", *error}});
        json_reply(res, 200, {{"ok", true}});
    }));
    m_server->Post("/_stand_in/approve", recorded([this](httplib::Request const&, httplib::Response& res) {
        approve();
        json_reply(res, 200, {{"ok", true}});
    }));
    m_server->Get("/_stand_in/requests", recorded([this](httplib::Request const&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        // The wrapper has already recorded this request, so the list includes the call that asks
        // for it.
        for (auto const& seen : requests())
            list.push_back({{"method", seen.method}, {"path", seen.path}, {"authorization", seen.authorization},
                {"body", seen.body}});
        json_reply(res, 200, list);
    }));
}

}

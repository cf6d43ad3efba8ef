/*
 * Checks the HTTP client against real loopback sockets: small servers run on their own threads
 * inside the test process, a client sends requests to them, and the checks look at both the answer
 * and what the server recorded. The servers take ports the system picks, so tests read the port or
 * URL from the server object. The httplib servers are waited for until they run, and are stopped
 * before their threads are joined. Many tests are tables of rows walked by one loop, with
 * SCOPED_TRACE naming the row that failed.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A stand-in server on 127.0.0.1 that records what it was sent.
class StandIn {
public:
    StandIn()
    {
        m_server.Get("/json", [](httplib::Request const&, httplib::Response& res) {
            // Padded on purpose: the test on /json expects the lookup to give "yes" without the
            // surrounding spaces.
            res.set_header("X-Echo", "  yes  ");
            // httplib keeps headers in a multimap, so the second call adds another X-Twice instead
            // of replacing the first. The client is expected to report "first".
            res.set_header("X-Twice", "first");
            res.set_header("X-Twice", "second");
            res.set_content(R"({"a":1})", "application/json");
        });
        m_server.Get("/missing", [](httplib::Request const&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        m_server.Get("/slow", [](httplib::Request const&, httplib::Response& res) {
            // Far longer than the 200 ms limit of the row that asks for it. The handler still
            // sleeps to its end after the client has given up.
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        m_server.Get("/big", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(std::string(100 * 1024, 'x'), "text/plain");
        });
        // Runs on the server's worker threads while the test thread may call seen(), so the list
        // is only touched under the mutex.
        auto record = [this](httplib::Request const& req, httplib::Response& res) {
            std::scoped_lock lock(m_mutex);
            m_seen.push_back(req);
            res.set_content("ok", "text/plain");
        };
        for (auto const* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            // Copied into a string so that == compares the text and not two pointers. A name
            // without a branch of its own ends up registered as DELETE, so a new method in the
            // list needs a new branch.
            std::string m = method;
            if (m == "GET")
                m_server.Get("/echo", record);
            else if (m == "POST")
                m_server.Post("/echo", record);
            else if (m == "PUT")
                m_server.Put("/echo", record);
            else if (m == "PATCH")
                m_server.Patch("/echo", record);
            else
                m_server.Delete("/echo", record);
        }
        // Binding here, before the thread starts, makes the port known to url() and port().
        // listen_after_bind() blocks until stop(), which is why it gets a thread.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Returns only once the server loop runs, so a test can send at once, and a very short
        // test cannot reach stop() before there is a running loop to stop.
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    // stop() makes listen_after_bind() return, which lets the join finish. Without the join,
    // destroying a joinable std::thread would end the whole test program.
    ~StandIn()
    {
        m_server.stop();
        m_thread.join();
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }
    int port() const { return m_port; }

    // Gives a copy taken under the lock, so the caller can keep reading it while later requests
    // are appended to m_seen.
    std::vector<httplib::Request> seen()
    {
        std::scoped_lock lock(m_mutex);
        return m_seen;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<httplib::Request> m_seen;
};

// A TCP listener that answers every connection with bytes that are not HTTP.
class Babbler {
public:
    Babbler()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero from the braces, which asks the system for any free port;
        // getsockname below reads back which one it chose, in network byte order.
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // The socket already listens at this point, so a client can connect before the thread
        // reaches accept. The thread serves one connection and then ends.
        m_thread = std::thread([this] {
            int client = ::accept(m_fd, nullptr, nullptr);
            // Reached when no client ever came: the destructor shuts the listening socket down,
            // accept fails, and the thread ends so that it can be joined.
            if (client < 0)
                return;
            // The request is read before answering, because closing a socket with unread input can
            // reset the connection, and the client might then see the reset in place of the junk
            // bytes.
            char buffer[1024];
            (void)::read(client, buffer, sizeof buffer);
            std::string_view junk = "\x01\x02 this is not a status line\r\n\r\n";
            (void)::write(client, junk.data(), junk.size());
            ::close(client);
        });
    }
    // The shutdown comes first because it wakes a thread still blocked in accept; on Linux closing
    // the descriptor alone would not, and the join would hang.
    ~Babbler()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// A loopback port that nothing listens on.
int closed_port()
{
    // Binds to port zero to learn a free port number, never listens on it, and closes it again, so
    // a connection to that port is refused. The port is not reserved afterwards, so ask for it
    // right before use.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sends one request per row to /echo and compares what arrived there with the row. The server
// lives through all rows, so its list of seen requests keeps growing.
TEST(HttpClient, SendsEachMethodWithItsBodyAndHeaders)
{
    StandIn server;
    http::Client client({.user_agent = "Kestrane/0.1.1 (linux)"});
    struct Row {
        char const* method;
        std::string body;
        // Chooses between json_body() with the parsed text and setting the body directly. Since
        // the body is compared as text on arrival, the JSON rows must be written compactly,
        // without spaces.
        bool json;
    };
    Row const rows[] = {
        {"GET", "", false},
        {"POST", R"({"b":[1,2]})", true},
        {"POST", "", false},
        {"PUT", "plain words", false},
        {"PATCH", R"({"b":[1,2]})", true},
        {"DELETE", "", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.body);
        http::Request request;
        request.method = row.method;
        // The server splits this into the path "/echo" and the parameters x and y, so the checks
        // below see them apart.
        request.url = server.url("/echo?x=1&y=two");
        if (row.json)
            request.json_body(nlohmann::json::parse(row.body));
        else
            request.body = row.body;
        request.header("Authorization", "Bearer tok-123", http::Sensitivity::sensitive);
        auto answer = client.send(request);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 200);
        auto seen = server.seen();
        ASSERT_FALSE(seen.empty());
        // Requests go out one after another, so the last recorded one belongs to this row.
        auto const& req = seen.back();
        EXPECT_EQ(req.method, row.method);
        EXPECT_EQ(req.path, "/echo");
        EXPECT_EQ(req.get_param_value("y"), "two");
        EXPECT_EQ(req.body, row.body);
        // A sensitive value is still sent as it is; only its descriptions hide it.
        EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok-123");
        EXPECT_EQ(req.get_header_value("User-Agent"), "Kestrane/0.1.1 (linux)");
        // An Expect header would have the client wait for an interim answer before it sends the
        // body.
        EXPECT_FALSE(req.has_header("Expect"));
        // A missing header reads as an empty string, so the rows without JSON, "plain words" among
        // them, check that no default type is added.
        EXPECT_EQ(req.get_header_value("Content-Type"), row.json ? "application/json" : "");
    }
}

TEST(HttpClient, AnswersCarryStatusBodyAndHeaders)
{
    StandIn server;
    http::Client client;
    auto found = client.send(http::Request::get(server.url("/json")));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->status, 200);
    EXPECT_TRUE(found->ok());
    // Names are looked up without regard to case, and a header that was not sent gives nullopt,
    // which keeps it apart from an empty one.
    EXPECT_EQ(found->header("x-echo"), "yes");
    EXPECT_EQ(found->header("X-TWICE"), "first");
    EXPECT_EQ(found->header("X-Absent"), std::nullopt);
    EXPECT_EQ(found->json(), nlohmann::json::parse(R"({"a":1})"));

    // An error status is an answer, not a failure.
    auto missing = client.send(http::Request::get(server.url("/missing")));
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->ok());
    EXPECT_EQ(missing->body, "no such thing");
}

// Provokes one failure per row and checks the kind it is reported as, along with a message that is
// not empty.
TEST(HttpClient, FailuresTellTheirKind)
{
    StandIn server;
    Babbler babbler;
    http::Client client;
    std::string const loopback = "http://127.0.0.1:";
    struct Row {
        char const* name;
        http::Request request;
        http::ErrorKind kind;
    };
    // Takes the request by value, lets the change edit that copy and returns it, so that a plain
    // field can be set in the middle of a table initialiser.
    auto with = [](http::Request r, auto&& change) {
        change(r);
        return r;
    };
    // The limits are far from what the server does: 200 ms against an answer after 1500 ms, and
    // 1024 bytes against a body of 102400. The method "GET X" is aimed at a path that answers GET,
    // so only the bad method can make that row fail.
    Row const rows[] = {
        {"nothing listens", http::Request::get(loopback + std::to_string(closed_port()) + "/"), http::ErrorKind::connect},
        {"the answer comes after the limit", http::Request::get(server.url("/slow")).limit(200ms), http::ErrorKind::timeout},
        {"the body is over its bound",
            with(http::Request::get(server.url("/big")), [](http::Request& r) { r.max_response_bytes = 1024; }),
            http::ErrorKind::too_large},
        {"the peer does not speak HTTP", http::Request::get(loopback + std::to_string(babbler.port()) + "/"),
            http::ErrorKind::transfer},
        {"TLS with a plain server", http::Request::get("https://127.0.0.1:" + std::to_string(server.port()) + "/json"),
            http::ErrorKind::tls},
        {"a scheme other than http", http::Request::get("ftp://127.0.0.1/x"), http::ErrorKind::invalid_request},
        {"not a URL", http::Request::get("http://exa mple/"), http::ErrorKind::invalid_request},
        {"a method that is not a token", with(http::Request::get(server.url("/echo")), [](http::Request& r) { r.method = "GET X"; }),
            http::ErrorKind::invalid_request},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = client.send(row.request);
        // The streamed text is evaluated only if the check fails, which is when answer holds a
        // value, so reading its status there is valid.
        ASSERT_FALSE(answer) << "status " << answer->status;
        // Compared by name so that a mismatch prints readable words.
        EXPECT_EQ(http::kind_name(answer.error().kind), http::kind_name(row.kind)) << answer.error().message;
        EXPECT_FALSE(answer.error().message.empty());
    }
}

// On the wire the line break would end the X-Token line and begin a header of its own. The kind
// must be invalid_request and not connect, so the refusal does not depend on a server. Comparing
// the whole error proves that the message names the header but not its value.
TEST(HttpClient, AHeaderValueWithALineBreakIsRefusedWithoutShowingIt)
{
    http::Client client;
    auto request = http::Request::get("http://127.0.0.1:9/").header("X-Token", "abc\r\nInjected: yes", http::Sensitivity::sensitive);
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (http::Error {http::ErrorKind::invalid_request, "the value of header X-Token holds a line break"}));
}

TEST(HttpClient, SensitiveValuesAndQueriesNeverReachTheLog)
{
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    auto logger = spdlog::get("http");
    // Registering a name twice throws in spdlog, so a logger is made only when none exists yet.
    if (!logger) {
        logger = std::make_shared<spdlog::logger>("http");
        spdlog::register_logger(logger);
    }
    // The sink writes into the local stream above, so it must be taken off again before this test
    // returns.
    logger->sinks().push_back(sink);
    auto old_level = logger->level();
    // The lowest level, so that even the most detailed lines are captured and searched.
    logger->set_level(spdlog::level::trace);

    StandIn server;
    http::Client client;
    // Adds one sensitive and one ordinary header. The ordinary one shows that headers do reach the
    // log, without which finding no secret would prove nothing.
    auto secret = [](http::Request r) {
        return std::move(r).header("Authorization", "Bearer s3cret-token", http::Sensitivity::sensitive).header("X-Trace", "visible-trace");
    };
    // One request that succeeds and one that cannot connect, so the lines written on both paths
    // are searched. The third is only described and never sent.
    auto sent = client.send(secret(http::Request::post(server.url("/echo?key=query-secret"))));
    auto failed = client.send(secret(http::Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/?key=query-secret")));
    auto description = secret(http::Request::get("https://site.example/a?key=query-secret")).describe();

    // Undone before any ASSERT, because a failing ASSERT returns at once and would leave the
    // shared logger with a sink pointing to a dead stream.
    logger->sinks().pop_back();
    logger->set_level(old_level);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(failed);
    EXPECT_EQ(description,
        "GET https://site.example/a; Authorization: <redacted>; X-Trace: visible-trace");
    auto text = lines.str();
    // The lines were written, with the plain value and without the secrets.
    EXPECT_NE(text.find("visible-trace"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("query-secret"), std::string::npos) << text;
    EXPECT_EQ(failed.error().message.find("s3cret-token"), std::string::npos);
}

// Collects the arguments of the progress calls during one download of 102400 bytes. How many calls
// there are is left open; only their order and their end are fixed.
TEST(HttpClient, ProgressCountsTheBodyAsItArrivesWithTheAnnouncedLength)
{
    StandIn server;
    http::Client client;
    auto request = http::Request::get(server.url("/big"));
    std::vector<std::pair<std::size_t, std::optional<std::size_t>>> told;
    request.progress = [&](std::size_t received, std::optional<std::size_t> total) { told.emplace_back(received, total); };
    auto answer = client.send(request);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(told.empty());
    // Growing counts that end at the whole body, each with the length the answer announced.
    EXPECT_EQ(told.back().first, 100u * 1024);
    // Strictly growing counts mean that no call may repeat the previous number. The total has to
    // be known from the first call on.
    for (std::size_t i = 0; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(told[i].second, std::optional<std::size_t>(100 * 1024));
        if (i > 0)
            EXPECT_GT(told[i].first, told[i - 1].first);
    }
}

// Needs no server: the responses are built by hand and only json() is tested.
TEST(HttpClient, JsonBodiesOfAnswers)
{
    struct Row {
        char const* name;
        std::string body;
        std::expected<nlohmann::json, std::string> expected;
    };
    // Well-formed JSON, 200 levels deep against a limit of 128, so the expected error is about
    // depth and not about syntax.
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    // An array holding one string of 200 brackets and an escaped quote. Its real depth is 1, so a
    // depth count must skip text in strings and must not take the escaped quote for the end of the
    // string.
    std::string const brackets_in_text = "[\"" + std::string(200, '[') + "\\\"\"]";
    Row const rows[] = {
        {"an object", R"({"k": [true, null]})", nlohmann::json::parse(R"({"k": [true, null]})")},
        {"not JSON", "<html>", std::unexpected(std::string("the answer is not JSON"))},
        {"text after the value", R"({} {})", std::unexpected(std::string("the answer is not JSON"))},
        {"nested too deep", deep, std::unexpected(std::string("the answer nests deeper than 128 levels"))},
        {"brackets inside a string do not nest", brackets_in_text, nlohmann::json::parse(brackets_in_text)},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        http::Response response {.status = 200, .body = row.body};
        EXPECT_EQ(response.json(), row.expected);
    }
}


// A certificate for 127.0.0.1 and localhost, made for the test by the openssl tool, and a stand-in
// HTTPS server with it that records what it was sent and answers from a table of paths.
class TlsStandIn {
public:
    // The defaults describe a plain success, so an empty pair of braces means status 200 with the
    // body "arrived".
    struct Answer {
        int status = 200;
        std::string location; // sent as Location when not empty; "{other}" is another server's base URL
        std::string body = "arrived";
        std::chrono::milliseconds delay {0};
    };

    // The certificate is made inside the initialiser of m_server, so the files are written before
    // the server loads them. If the server is not valid the constructor returns early and ok()
    // stays false; tests must check ok() before using the object.
    explicit TlsStandIn(std::string const& dir)
        : m_cert(dir + "/cert.pem")
        , m_key(dir + "/key.pem")
        , m_server(make_certificate(dir) ? m_cert.c_str() : "", m_key.c_str())
    {
        if (!m_server.is_valid())
            return;
        auto const handle = [this](httplib::Request const& req, httplib::Response& res) {
            Answer answer;
            {
                // The lock covers only the recording and the copy of the answer. It is released
                // before the sleep, so a slow path does not hold up other requests or seen().
                // Unknown paths are recorded too, and then get 404.
                std::scoped_lock lock(m_mutex);
                m_seen.push_back(req);
                auto found = m_answers.find(req.path);
                if (found == m_answers.end()) {
                    res.status = 404;
                    return;
                }
                answer = found->second;
            }
            if (answer.delay.count() > 0)
                std::this_thread::sleep_for(answer.delay);
            res.status = answer.status;
            // Sent exactly as given, so a test may use a full URL or a bare path such as "/hop4".
            if (!answer.location.empty())
                res.set_header("Location", answer.location);
            res.set_content(answer.body, "text/plain");
        };
        // One handler takes all paths, and the table decides. The lookup uses the path without its
        // query, so "/file?sig=abc" finds "/file".
        m_server.Get(R"(/.*)", handle);
        m_server.Post(R"(/.*)", handle);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
        m_ok = true;
    }
    ~TlsStandIn()
    {
        // Without m_ok no thread was started, and joining one that never ran would throw.
        if (!m_ok)
            return;
        m_server.stop();
        m_thread.join();
    }
    bool ok() const { return m_ok; }

    static bool make_certificate(std::string const& dir)
    {
        auto const command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
                             " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 1 -keyout '"
            + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // May be called while the server runs, as tests do to point one server at another; a second
    // answer for the same path replaces the first.
    void answer(std::string path, Answer answer)
    {
        std::scoped_lock lock(m_mutex);
        m_answers[std::move(path)] = std::move(answer);
    }
    std::string base(std::string_view host = "127.0.0.1") const { return "https://" + std::string(host) + ":" + std::to_string(m_port); }
    std::string const& ca() const { return m_cert; }
    std::vector<httplib::Request> seen()
    {
        std::scoped_lock lock(m_mutex);
        return m_seen;
    }

private:
    // The order matters: members are initialised as declared, and m_server reads both paths.
    std::string m_cert;
    std::string m_key;
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<httplib::Request> m_seen;
    bool m_ok = false;
};

// mkdtemp fills in the X characters in place, so the pattern has to be a writable array. Tests
// declare the folder before the server that uses it, so it is removed only after that server is
// gone.
struct TempFolder {
    TempFolder()
    {
        char pattern[] = "/tmp/kest-http-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// A download host that hands its files out from elsewhere: redirects are followed a few times, to
// https only, within the request's limits, and what proves who the caller is stays behind.
TEST(HttpRedirects, AreFollowedToHttpsOnlyWithinTheLimits)
{
    TempFolder one, two;
    TlsStandIn host(one.path), storage(two.path);
    ASSERT_TRUE(host.ok() && storage.ok());
    // Both certificates in one file of trusted authorities.
    std::system(("cat '" + host.ca() + "' '" + storage.ca() + "' > '" + one.path + "/both.pem'").c_str());
    http::Client client({.user_agent = "Kestrane/0.1.1", .ca_file = one.path + "/both.pem"});
    StandIn plain;

    // Builds a chain in which /hop6 leads to /hop5 and so on down to /hop0, the one that answers
    // 200. Starting at /hop5 therefore takes 5 redirects and at /hop6 takes 6. The locations are
    // bare paths, which the client has to resolve against the current URL.
    for (int i = 1; i <= 6; ++i)
        host.answer("/hop" + std::to_string(i), {.status = 302, .location = "/hop" + std::to_string(i - 1)});
    host.answer("/hop0", {});
    host.answer("/away", {.status = 307, .location = storage.base("localhost") + "/file?sig=abc"});
    host.answer("/see-other", {.status = 303, .location = storage.base() + "/file"});
    host.answer("/moved", {.status = 301, .location = storage.base() + "/file"});
    // The query is there to be left out: the expected message shows the address without it.
    host.answer("/to-http", {.status = 302, .location = plain.url("/json?token=hidden")});
    host.answer("/to-big", {.status = 308, .location = storage.base() + "/big"});
    host.answer("/to-slow", {.status = 302, .location = storage.base() + "/slow"});
    host.answer("/no-location", {.status = 302, .body = "moved somewhere"});
    storage.answer("/file", {.body = "the file"});
    storage.answer("/big", {.body = std::string(100 * 1024, 'b')});
    storage.answer("/slow", {.body = "late", .delay = 1500ms});

    struct Row {
        char const* name;
        std::string path;
        int max_redirects;
        // Either the final status and body or an error. An empty message in the error means that
        // only its kind is compared, as for the timeout.
        std::expected<std::pair<int, std::string>, http::Error> expected;
        // Does nothing by default, so only rows that need another limit or method have to give
        // one.
        std::function<void(http::Request&)> change = [](http::Request&) {};
    };
    auto const answer = [](int status, std::string body) -> std::expected<std::pair<int, std::string>, http::Error> {
        return std::pair {status, std::move(body)};
    };
    auto const failure = [](http::ErrorKind kind, std::string message) -> std::expected<std::pair<int, std::string>, http::Error> {
        return std::unexpected(http::Error {kind, std::move(message)});
    };
    // The numbers behind the limits: 10 * 1024 is the 10240 in the message, against a body of
    // 102400 bytes, and 700 ms stands against a target that waits 1500 ms. Rows that expect
    // "arrived" with 301 or 302 get the redirect's own default body, which shows that it was not
    // followed.
    Row const rows[] = {
        {"five hops are followed", "/hop5", 5, answer(200, "arrived")},
        {"a sixth is one too many", "/hop6", 5, failure(http::ErrorKind::redirect, "redirected more than 5 times")},
        {"unless asked, a redirect is an answer", "/hop1", 0, answer(302, "arrived")},
        {"to another host", "/away", 5, answer(200, "the file")},
        {"see other", "/see-other", 5, answer(200, "the file")},
        {"moved for good", "/moved", 5, answer(200, "the file")},
        {"never from https to http", "/to-http", 5,
            failure(http::ErrorKind::redirect, "redirected to " + plain.url("/json") + ", which is not https")},
        {"the size bound holds at the target", "/to-big", 5,
            failure(http::ErrorKind::too_large, "the answer is larger than 10240 bytes"),
            [](http::Request& r) { r.max_response_bytes = 10 * 1024; }},
        {"the time limit covers the whole chain", "/to-slow", 5, failure(http::ErrorKind::timeout, ""),
            [](http::Request& r) { r.timeout = 700ms; }},
        {"a redirect without a Location is an answer", "/no-location", 5, answer(302, "moved somewhere")},
        {"a POST is not sent on", "/moved", 5, answer(301, "arrived"), [](http::Request& r) { r.method = "POST"; }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = http::Request::get(host.base() + row.path);
        request.max_redirects = row.max_redirects;
        row.change(request);
        auto got = client.send(request);
        if (!row.expected) {
            ASSERT_FALSE(got) << "status " << got->status;
            EXPECT_EQ(http::kind_name(got.error().kind), http::kind_name(row.expected.error().kind)) << got.error().message;
            if (!row.expected.error().message.empty()) {
                EXPECT_EQ(got.error().message, row.expected.error().message);
            }
            continue;
        }
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->status, row.expected->first);
        EXPECT_EQ(got->body, row.expected->second);
    }
    EXPECT_TRUE(plain.seen().empty()) << "nothing went to the plain http server";
}

TEST(HttpRedirects, CredentialsStayWithTheAddressTheyWereGivenTo)
{
    TempFolder one, two;
    TlsStandIn host(one.path), storage(two.path);
    ASSERT_TRUE(host.ok() && storage.ok());
    std::system(("cat '" + host.ca() + "' '" + storage.ca() + "' > '" + one.path + "/both.pem'").c_str());
    http::Client client({.ca_file = one.path + "/both.pem"});
    host.answer("/release", {.status = 302, .location = storage.base() + "/file"});
    storage.answer("/file", {.body = "the file"});

    auto request = http::Request::get(host.base() + "/release")
                       .header("Authorization", "Bearer tok-123", http::Sensitivity::sensitive)
                       .header("X-Api-Key", "key-456", http::Sensitivity::sensitive)
                       .header("Cookie", "session=789")
                       .header("X-Trace", "visible");
    request.max_redirects = 5;
    auto got = client.send(request);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "the file");

    auto const first = host.seen();
    // Stops here unless exactly one request arrived, which also keeps the index below within
    // range.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].get_header_value("Authorization"), "Bearer tok-123");
    auto const second = storage.seen();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].has_header("Authorization"));
    EXPECT_FALSE(second[0].has_header("X-Api-Key"));
    EXPECT_FALSE(second[0].has_header("Cookie"));
    EXPECT_EQ(second[0].get_header_value("X-Trace"), "visible");
}

// Plain http stays on this computer: a stand-in on loopback may send a loopback request on.
TEST(HttpRedirects, PlainHttpOnlyFromThisComputerToThisComputer)
{
    httplib::Server server;
    server.Get("/from", [](httplib::Request const&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/to");
    });
    server.Get("/away", [](httplib::Request const&, httplib::Response& res) {
        res.status = 302;
        // Names under .invalid never resolve, so the expected redirect error, and not a connect
        // error, shows that the target is judged by its URL.
        res.set_header("Location", "http://example.invalid/to");
    });
    server.Get("/to", [](httplib::Request const&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    int const port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);

    http::Client client;
    auto request = http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/from");
    request.max_redirects = 5;
    auto here = client.send(request);
    // The same request is used again with only its URL changed, this time under the name
    // localhost, to start from loopback and be sent away from it.
    request.url = "http://localhost:" + std::to_string(port) + "/away";
    auto away = client.send(request);
    // Stopped and joined before the first ASSERT, since an early return with the thread still
    // joinable would end the test program.
    server.stop();
    thread.join();

    ASSERT_TRUE(here) << here.error().message;
    EXPECT_EQ(here->body, "here");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error(), (http::Error {http::ErrorKind::redirect, "redirected to http://example.invalid/to, which is not https"}));
}

}

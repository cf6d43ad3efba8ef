// The project's HTTP client, on libcurl (GnuTLS, the system's certificate store). One request at a
// time per call, each with its own time limits and a bound on what it reads back; header values
// marked sensitive never reach a log line or an error text; redirects are followed only where a
// request asks for it, and only to https (a 3xx is otherwise an answer like any other).
//
//   http::Client client({.user_agent = "Kestrane/0.1.1 (linux)"});
//   auto answer = client.send(http::Request::post(url).json_body(body).header("Authorization",
//       "Bearer " + token, http::Sensitivity::sensitive));
//   if (!answer && answer.error().kind == http::ErrorKind::timeout) retry_later();
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using namespace std::chrono_literals;

enum class Sensitivity {
    plain,     // may appear in debug log lines
    sensitive, // a secret: shown as "<redacted>" wherever a header is described
};

struct Header {
    std::string name;
    std::string value;
    Sensitivity sensitivity = Sensitivity::plain;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // The whole exchange, from the start of the connect to the last byte of the answer.
    std::chrono::milliseconds timeout = 30s;
    // The connect alone (name lookup, TCP and TLS handshakes); never longer than `timeout`.
    std::chrono::milliseconds connect_timeout = 10s;
    // The answer's body may not be longer; a longer one fails with `too_large`.
    std::size_t max_response_bytes = 8 * 1024 * 1024;
    // Redirects (301, 302, 303, 307, 308 with a Location) followed for a GET or a HEAD, at most this
    // many; 0 answers a 3xx like any other status. A redirect goes only to https, or to http on this
    // computer from http on this computer. The headers marked sensitive and the credential ones
    // (Authorization, Proxy-Authorization, Cookie) are not sent on; `timeout` covers the whole
    // chain and `max_response_bytes` every answer in it.
    int max_redirects = 0;
    // Told after each piece of the body: the bytes received so far and the length the answer
    // announced, if any. Runs on the sending thread, inside the transfer: keep it short.
    std::function<void(std::size_t received, std::optional<std::size_t> total)> progress;

    static Request get(std::string url);
    static Request post(std::string url);

    Request& header(std::string name, std::string value, Sensitivity sensitivity = Sensitivity::plain) &;
    Request&& header(std::string name, std::string value, Sensitivity sensitivity = Sensitivity::plain) &&;
    // The compact JSON text of `value` as the body, with "Content-Type: application/json".
    Request& json_body(nlohmann::json const& value) &;
    Request&& json_body(nlohmann::json const& value) &&;
    Request& limit(std::chrono::milliseconds whole) &;
    Request&& limit(std::chrono::milliseconds whole) &&;

    // "POST https://host/path" with the query left out (it may carry keys), and the headers, the
    // sensitive ones redacted; for log lines.
    std::string describe() const;
};

struct Response {
    long status = 0;
    std::string body;
    // The header fields of the final answer, in the order received, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first field named `name` (compared without regard to ASCII case), trimmed.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as one JSON text; nesting deeper than 128 levels fails.
    std::expected<nlohmann::json, std::string> json() const;
    bool ok() const { return status >= 200 && status < 300; }
};

enum class ErrorKind {
    invalid_request, // the URL or the method could not be used (bad syntax, a scheme other than http/https)
    connect,         // no connection: the name did not resolve, or the peer refused or was unreachable
    timeout,         // a time limit passed, during the connect or the exchange
    tls,             // the TLS handshake failed or the peer's certificate was not trusted
    too_large,       // the answer's body or headers went over their bound
    transfer,        // the connection broke or the peer spoke something other than HTTP
    redirect,        // a redirect that is not followed: to a refused address, or one too many
};

// "timeout", "connect", ...: the kind as a word for log lines.
std::string_view kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind;
    // What went wrong, in the transport's words ("Failed to connect to 127.0.0.1 port 9: Connection
    // refused"); never holds a header value.
    std::string message;
    friend bool operator==(Error const&, Error const&) = default;
};

struct Options {
    // Sent as "User-Agent" unless a request names its own; empty sends none.
    std::string user_agent;
    // A PEM file of certificates trusted instead of the system's store (a private or a test's own
    // authority); empty uses the system's.
    std::string ca_file;
};

class Client {
public:
    explicit Client(Options options = {});

    // Sends one request and waits for the whole answer; any answer the server gives (4xx and 5xx
    // included) is a Response. Blocks the calling thread: from the run time, call it on the
    // blocking pool. Any thread; a Client may be shared between threads.
    std::expected<Response, Error> send(Request const& request) const;

private:
    // One exchange, without following anything; `location` receives the absolute target of a
    // redirect answer when it is given.
    std::expected<Response, Error> exchange(Request const& request, std::string* location) const;

    Options m_options;
};

}

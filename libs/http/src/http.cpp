/*
 * Sends HTTP requests through libcurl's easy interface and turns each outcome into a Response or
 * an Error. Client::send checks the request, then runs one exchange after another, deciding by its
 * own rules whether a redirect may be followed. Each exchange sets up a new handle, and its
 * callbacks gather headers and body in a Sink on the stack, which becomes the Response once the
 * transfer succeeds. What calls share is the client's options, which are not changed after
 * construction, and the logger kept in spdlog's registry.
 */
#include "http/http.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace http {

namespace {

constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t MAX_JSON_DEPTH = 128;
constexpr char const REDACTED[] = "<redacted>";

std::shared_ptr<spdlog::logger> log()
{
    // The application may have registered "http" with its own sinks and level; otherwise the
    // library's lines go where the default logger's go.
    static std::mutex mutex;
    // Looking up and registering are two steps; the lock keeps two threads here from both finding
    // no logger and both making one.
    std::scoped_lock lock(mutex);
    if (auto existing = spdlog::get("http"))
        return existing;
    auto base = spdlog::default_logger();
    // After the log has been shut down at exit there is no default: lines then go nowhere.
    if (!base)
        return std::make_shared<spdlog::logger>("http");
    // The sinks are shared with the default logger, but the level is copied once: a later change
    // of the default logger's level does not reach this one.
    auto made = std::make_shared<spdlog::logger>("http", base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    try {
        spdlog::register_logger(made);
    } catch (spdlog::spdlog_ex const&) {
        // Registering throws when the name is taken. The application does not hold this mutex, so
        // it may have registered its own logger since the lookup above; that one then wins.
        if (auto existing = spdlog::get("http"))
            return existing;
    }
    return made;
}

// Runs from the Client constructor, so libcurl's global state is ready before a handle is created,
// however many threads build clients at once.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The characters of an HTTP token (method and field names).
bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    return std::ranges::all_of(text, [](unsigned char c) {
        if (c >= '0' && c <= '9')
            return true;
        // Setting bit 0x20 folds upper case onto lower ('A' 0x41 becomes 0x61), so one range test
        // covers both cases.
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A line break would end the field early and turn the rest of the value into a header line of its
// own; a NUL would cut the value short, since the line reaches libcurl as a C string.
bool is_field_value(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string without_query(std::string_view url)
{
    // Without a query or fragment the result is npos, and substr then keeps the whole URL.
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

ErrorKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return ErrorKind::tls;
    case CURLE_FILESIZE_EXCEEDED:
        return ErrorKind::too_large;
    // This also takes in the write error that libcurl reports when a callback stops the transfer;
    // exchange turns that into too_large by looking at over_bound.
    default:
        return ErrorKind::transfer;
    }
}

// What the transfer collects; the callbacks stop it when a bound is passed.
struct Sink {
    std::size_t max_body;
    std::string body;
    std::size_t header_bytes = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set by a callback just before it stops the transfer, since libcurl's error code alone does
    // not tell a passed bound from another write error.
    bool over_bound = false;
    // Points at the request's own function, which may be empty, so both the pointer and the
    // function are tested before a call.
    std::function<void(std::size_t, std::optional<std::size_t>)> const* progress = nullptr;
    std::optional<std::size_t> announced;
};

std::optional<std::size_t> content_length(std::vector<std::pair<std::string, std::string>> const& headers)
{
    for (auto const& [name, value] : headers) {
        if (!equal_ignoring_case(name, "Content-Length"))
            continue;
        std::size_t n = 0;
        // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size. A sign, a
        // list such as "5, 5" or anything else that is not a digit counts as no announced length.
        if (value.empty() || value.size() > 18 || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        for (char c : value)
            n = n * 10 + static_cast<std::size_t>(c - '0');
        return n;
    }
    return std::nullopt;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // Tested before appending, so the body never grows past the bound; a body of exactly max_body
    // bytes is accepted.
    if (sink->body.size() + n > sink->max_body) {
        sink->over_bound = true;
        return 0; // stops the transfer with a write error
    }
    if (sink->progress && *sink->progress) {
        // The first piece arrives after the header fields are complete, so the length is read once
        // here and kept for the later calls. It stays empty for an answer without Content-Length,
        // such as a chunked one.
        if (sink->body.empty())
            sink->announced = content_length(sink->headers);
        sink->body.append(data, n);
        (*sink->progress)(sink->body.size(), sink->announced);
        return n;
    }
    sink->body.append(data, n);
    return n;
}

// libcurl calls this once for each complete header line, status lines and the closing blank line
// included. The blank line has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // The count is not reset at a new status line, so interim answers use up the same bound as the
    // final one.
    sink->header_bytes += n;
    if (sink->header_bytes > MAX_HEADER_BYTES) {
        sink->over_bound = true;
        return 0;
    }
    std::string_view line(data, n);
    // Each status line begins the fields of a new answer (an interim 100 Continue comes first).
    if (line.starts_with("HTTP/")) {
        // Dropping the earlier fields leaves those of the final answer alone in the Response.
        sink->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        sink->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
}

// The deepest nesting of arrays and objects in a JSON text, counted outside strings.
std::size_t nesting_depth(std::string_view text)
{
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port; // empty when the URL names none
    std::string path;

    // The address without its user part, query or fragment, which may carry secrets; for messages.
    std::string shown() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path; }
};

std::optional<UrlParts> url_parts(std::string const& url)
{
    // Owns the URL handle, so it is released on each return path.
    std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Copies one part and frees libcurl's string, which belongs to the caller. A part the URL
    // lacks gives nullopt: scheme and host are required, while port and path fall back to empty.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text)
            return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    return UrlParts {std::move(*scheme), std::move(*host), part(CURLUPART_PORT).value_or(""), part(CURLUPART_PATH).value_or("")};
}

// This computer by name or address: localhost, 127.0.0.0/8, ::1.
bool is_loopback(std::string_view host)
{
    // libcurl gives an IPv6 host with its brackets; the bare form is accepted as well.
    if (equal_ignoring_case(host, "localhost") || host == "[::1]" || host == "::1")
        return true;
    if (!host.starts_with("127."))
        return false;
    // The prefix alone would let a name such as 127.example.com through; only digits and dots may
    // follow. The text is judged as it stands, with no name lookup.
    return std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}

Request Request::get(std::string url)
{
    Request r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

Request Request::post(std::string url)
{
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    return r;
}

Request& Request::header(std::string name, std::string value, Sensitivity sensitivity) &
{
    headers.push_back({std::move(name), std::move(value), sensitivity});
    return *this;
}

Request&& Request::header(std::string name, std::string value, Sensitivity sensitivity) &&
{
    // Inside the body *this is an lvalue, so this calls the & overload and not itself; the move
    // then lets a chain on a temporary go on as an rvalue.
    return std::move(header(std::move(name), std::move(value), sensitivity));
}

Request& Request::json_body(nlohmann::json const& value) &
{
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Removing earlier types first leaves exactly one Content-Type, even after a second call or a
    // type set by hand.
    std::erase_if(headers, [](Header const& h) { return equal_ignoring_case(h.name, "Content-Type"); });
    headers.push_back({"Content-Type", "application/json", Sensitivity::plain});
    return *this;
}

Request&& Request::json_body(nlohmann::json const& value) && { return std::move(json_body(value)); }

Request& Request::limit(std::chrono::milliseconds whole) &
{
    timeout = whole;
    return *this;
}

Request&& Request::limit(std::chrono::milliseconds whole) && { return std::move(limit(whole)); }

std::string Request::describe() const
{
    std::string out = method + " " + without_query(url);
    for (auto const& h : headers) {
        out += "; ";
        out += h.name;
        out += ": ";
        // The flag alone decides, not the name: a credential header added as plain is written out
        // in full.
        out += h.sensitivity == Sensitivity::sensitive ? std::string(REDACTED) : h.value;
    }
    return out;
}

std::optional<std::string> Response::header(std::string_view name) const
{
    for (auto const& [field, value] : headers)
        if (equal_ignoring_case(field, name))
            return value;
    return std::nullopt;
}

std::expected<nlohmann::json, std::string> Response::json() const
{
    if (nesting_depth(body) > MAX_JSON_DEPTH)
        return std::unexpected("the answer nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    // With exceptions turned off, a syntax error or an empty body comes back as a discarded value,
    // which the next test turns into an error.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(std::string("the answer is not JSON"));
    return value;
}

std::string_view kind_name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::invalid_request:
        return "invalid_request";
    case ErrorKind::connect:
        return "connect";
    case ErrorKind::timeout:
        return "timeout";
    case ErrorKind::tls:
        return "tls";
    case ErrorKind::too_large:
        return "too_large";
    case ErrorKind::transfer:
        return "transfer";
    case ErrorKind::redirect:
        return "redirect";
    }
    // Reached only by a value outside the enumeration.
    return "transfer";
}

Client::Client(Options options)
    : m_options(std::move(options))
{
    global_init();
}

std::expected<Response, Error> Client::send(Request const& request) const
{
    // Without "://" the find gives npos, the whole URL is taken as the scheme, and the test below
    // refuses it.
    auto scheme = request.url.substr(0, request.url.find("://"));
    if (!equal_ignoring_case(scheme, "http") && !equal_ignoring_case(scheme, "https"))
        return std::unexpected(Error {ErrorKind::invalid_request, "the URL is not an http or https URL"});
    if (!is_token(request.method))
        return std::unexpected(Error {ErrorKind::invalid_request, "the method is not an HTTP token"});
    for (auto const& h : request.headers) {
        if (!is_token(h.name))
            return std::unexpected(Error {ErrorKind::invalid_request, "a header name is not an HTTP token"});
        // The value is not named: it may be a secret.
        if (!is_field_value(h.value))
            return std::unexpected(Error {ErrorKind::invalid_request, "the value of header " + h.name + " holds a line break"});
    }

    auto const started = std::chrono::steady_clock::now();
    // For other methods, or a limit of 0, exchange gets no place for a target, so a 3xx goes back
    // to the caller as an ordinary answer.
    bool const may_follow = request.max_redirects > 0 && (request.method == "GET" || request.method == "HEAD");
    // A working copy: its URL, headers and time limit change from hop to hop, while the caller's
    // request stays as it was and keeps the limits for the whole chain.
    Request hop = request;
    for (int redirects = 0;; ++redirects) {
        if (redirects > 0) {
            // One time limit for the whole chain.
            auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // Leaving here when nothing remains keeps the new limit above zero. With 30 s in all
            // and 12 s spent, the next exchange gets 18 s, and exchange also caps its connect time
            // at that.
            if (spent >= request.timeout)
                return std::unexpected(Error {ErrorKind::timeout, "the redirects took longer than the time limit"});
            hop.timeout = request.timeout - spent;
        }
        std::string location;
        auto answer = exchange(hop, may_follow ? &location : nullptr);
        // An empty location means the answer is final: either it is not a redirect or it names no
        // target.
        if (!answer || location.empty())
            return answer;
        // Checked before following: with a limit of 1, the first redirect is followed and a second
        // one ends here, so at most two exchanges run.
        if (redirects == request.max_redirects)
            return std::unexpected(Error {ErrorKind::redirect, "redirected more than " + std::to_string(request.max_redirects) + " times"});
        auto const from = url_parts(hop.url);
        auto const to = url_parts(location);
        if (!to)
            return std::unexpected(Error {ErrorKind::redirect, "redirected to an address that is not a URL"});
        bool const secure = equal_ignoring_case(to->scheme, "https");
        bool const local = equal_ignoring_case(to->scheme, "http") && is_loopback(to->host) && from
            && equal_ignoring_case(from->scheme, "http") && is_loopback(from->host);
        if (!secure && !local)
            return std::unexpected(Error {ErrorKind::redirect, "redirected to " + to->shown() + ", which is not https"});
        log()->debug("redirect: {} {} -> {}", hop.method, without_query(hop.url), to->shown());
        // Credentials are for the address they were given to, never for where it points.
        std::erase_if(hop.headers, [](Header const& h) {
            return h.sensitivity == Sensitivity::sensitive || equal_ignoring_case(h.name, "Authorization")
                || equal_ignoring_case(h.name, "Proxy-Authorization") || equal_ignoring_case(h.name, "Cookie");
        });
        // Done last, because the log line and the checks above still need the old URL.
        hop.url = std::move(location);
    }
}

std::expected<Response, Error> Client::exchange(Request const& request, std::string* location) const
{
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(Error {ErrorKind::transfer, "the transfer could not be set up"});
    CURL* e = easy.get();

    Sink sink {.max_body = request.max_response_bytes, .progress = &request.progress};
    char error_text[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](std::string const& line) {
        // Appending returns the head of the list, or null on failure with the old list left intact
        // and still owned here.
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown) {
            (void)list.release();
            list.reset(grown);
        }
        return grown != nullptr;
    };
    bool has_agent = false;
    bool has_type = false;
    for (auto const& h : request.headers) {
        has_agent = has_agent || equal_ignoring_case(h.name, "User-Agent");
        has_type = has_type || equal_ignoring_case(h.name, "Content-Type");
        // "Name;" is how libcurl is told to send a header with an empty value.
        if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
            return std::unexpected(Error {ErrorKind::transfer, "the headers could not be set up"});
    }
    // No waiting for "100 Continue" before a large body, and no form type for a body that names none.
    add("Expect:");
    // A name with nothing after the colon makes libcurl leave that header out, unlike the
    // semicolon form above, which sends it empty.
    if (!has_type)
        add("Content-Type:");

    // libcurl reads 0 as no limit for the whole transfer and as its own default for the connect,
    // so both are raised to at least 1 ms.
    auto whole = std::max<long>(1, static_cast<long>(request.timeout.count()));
    auto connect = std::max<long>(1, std::min<long>(static_cast<long>(request.connect_timeout.count()), whole));

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would not work in a process that
    // sends from several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // send decides on each redirect itself; with following switched off, libcurl still reports the
    // target, which is read at the end.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, whole);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    if (!m_options.ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, m_options.ca_file.c_str());
        // Clears the default certificate directory, so that the given file is the only source of
        // trust.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!has_agent && !m_options.user_agent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    bool carries_body = !request.body.empty() || request.method == "POST" || request.method == "PUT"
        || request.method == "PATCH";
    if (request.method == "HEAD") {
        // Makes libcurl send HEAD and not wait for the bytes that a Content-Length in the answer
        // announces. A body set on the request is not sent.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!carries_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (request.method != "GET")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        // The explicit size lets a body with NUL bytes go out whole. libcurl does not copy the
        // data, so the request's body has to stay unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        // The POST options choose how the body is sent; this replaces just the method word, for
        // example with PUT, or with GET when a GET carries a body.
        if (request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    log()->debug("request: {}", request.describe());
    CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) {
        // libcurl may leave the buffer empty on some failures; the general text for the code then
        // stands in.
        Error error {kind_of(code), error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code))};
        if (sink.over_bound) {
            error.kind = ErrorKind::too_large;
            error.message = "the answer is larger than " + std::to_string(request.max_response_bytes) + " bytes";
        }
        log()->debug("request failed: {} {}: {}: {}", request.method, without_query(request.url), kind_name(error.kind),
            error.message);
        return std::unexpected(std::move(error));
    }

    Response response;
    // A completed exchange gets here whatever its status, so a 404 or a 500 is a Response and not
    // an Error.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    response.headers = std::move(sink.headers);
    log()->debug("answer: {} {}: status {}, {} bytes", request.method, without_query(request.url), response.status,
        response.body.size());
    if (location && is_redirect(response.status)) {
        // The Location resolved against the request's URL; none when the answer names none.
        char* target = nullptr;
        // The string belongs to the handle, which is cleaned up on return, so it is copied into
        // location here.
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
            *location = target;
    }
    return response;
}

}

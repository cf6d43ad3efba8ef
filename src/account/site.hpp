// The client of the product's site: one HTTP client with the app's user agent and the site's limit
// per request, sending on the blocking pool so that a coroutine never blocks its thread. Requests
// that carry a session send the token as a sensitive "Authorization" header (never in a log line or
// an error text); redirects are never followed, so the token never travels to another host.
//
//   auto const& site = manager.site();
//   auto answer = co_await site.send(site.authorized(site.get(bearer->site_origin + "/api/machines"), bearer->token));
//   if (!answer) co_return account::cannot_reach(bearer->site_origin, answer.error());
#pragma once

#include <http/http.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace account {

// "Kestrane/0.1.1 (linux)".
std::string user_agent();

// "503 Service Unavailable"; "<unknown status code>" in place of an unknown phrase.
std::string status_line(long status);

class SiteClient {
public:
    explicit SiteClient(std::chrono::milliseconds limit = std::chrono::seconds(15));

    // A request to the site under the site's limit (a request may set its own with `limit`).
    http::Request get(std::string url) const;
    http::Request post(std::string url) const;
    http::Request del(std::string url) const;
    // Adds "Authorization: Bearer {token}", marked sensitive.
    static http::Request authorized(http::Request request, std::string_view token);

    // Sends one request on the blocking pool. Any coroutine.
    asio::awaitable<std::expected<http::Response, http::Error>> send(http::Request request) const;
    // The limit a request without its own gets.
    std::chrono::milliseconds limit() const { return m_limit; }

private:
    http::Client m_client;
    std::chrono::milliseconds m_limit;
};

}

// Device-code sign-in: the device code, the polling task, and the end of an attempt.
#include "account/account.hpp"

#include "account/detail/log.hpp"
#include "account/detail/poll_handle.hpp"
#include "account/detail/replies.hpp"
#include "backend/backend.hpp"
#include "json/strict.hpp"
#include "rt/timeout.hpp"

namespace account {

namespace {

constexpr char const CLIENT_ID[] = "cgrzmyyo-xfc";
constexpr char const GRANT_TYPE[] = "urn:ietf:params:oauth:grant-type:device_code";
// Shown both when the local deadline passes in `poll` and when the site answers expired_token, so
// the user reads the same sentence in either case.
constexpr char const EXPIRED[] = "The code expired before it was confirmed.";
constexpr char const DENIED[] = "The sign-in was denied in the browser.";

std::string host_in_force() { return backend::host_of(backend::config().site_origin.value); }

// The detail ends up in logs and on the page, so callers pass it through without_excerpt first.
std::string unreadable(std::string const& detail)
{
    return fmt::format("Couldn't reach {}: {}", host_in_force(), detail);
}

// The error code of a reply outside 2xx: its "error", or the status line when the body does not read.
std::string error_code(http::Response const& response)
{
    // Both {"error": "slow_down"} and ["slow_down"] give slow_down.
    auto body = json::parse_strict(response.body);
    if (body && detail::record_shape(*body, 1)) {
        if (auto code = detail::string_field(*body, 0, "error"))
            return *code;
    }
    return status_line(response.status);
}

// Whether the page may open `url`: https with a host, or http on this computer only. Anything
// else a site sends (another scheme, a plain-http host elsewhere, control characters) is refused.
bool openable(std::string_view url)
{
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return false;
    // Scheme and host are compared in lower case on a copy; the address handed to the page keeps
    // its own spelling.
    auto lower = std::string(url);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest;
    bool https = false;
    if (lower.starts_with("https://")) {
        rest = std::string_view(lower).substr(8);
        https = true;
    } else if (lower.starts_with("http://")) {
        rest = std::string_view(lower).substr(7);
    } else {
        return false;
    }
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // With a user part the text before the colon is not the host: localhost:80@elsewhere would
    // pass below as localhost, though a browser would go to elsewhere.
    if (authority.find('@') != std::string_view::npos || authority.empty())
        return false;
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        // An IPv6 host has colons of its own, so it is cut at the bracket: [::1]:8080 gives [::1].
        // Without a closing bracket, npos + 1 wraps to 0 and the empty host is refused below.
        host = authority.substr(0, authority.find(']') + 1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
    }
    if (host.empty() || host == "[")
        return false;
    return https || host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Adds seconds to a time in milliseconds and stops at the largest value instead of overflowing:
// 1000 and 600 give 601000. The site chooses the seconds, so any 64-bit number must be bearable.
std::int64_t add_ms(std::int64_t now, std::uint64_t seconds)
{
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    // Tested by division before the multiplication, which could itself wrap round.
    if (seconds > static_cast<std::uint64_t>(MAX / 1000))
        return MAX;
    auto const delta = static_cast<std::int64_t>(seconds * 1000);
    return now > MAX - delta ? MAX : now + delta;
}

// The number matters as well as the kind: a state that is signing in for a newer attempt does not
// match an older one.
bool is_attempt(State const& state, std::uint64_t attempt)
{
    auto const* signing = std::get_if<SigningIn>(&state);
    return signing && signing->attempt == attempt;
}

}

// What one request for the token came to. `poll` asks again after pending, slow_down and
// unreachable, and ends the attempt on failed. The text is empty for pending and slow_down.
struct AccountManager::Redeemed {
    enum class Kind { pending, slow_down, token, failed, unreachable } kind;
    std::string text; // the token, or the sentence
};

// Changes no state; sign_in_begin starts an attempt only once this has given a complete, openable
// code.
asio::awaitable<std::expected<AccountManager::DeviceCode, std::string>> AccountManager::request_code() const
{
    auto const origin = backend::config().site_origin.value;
    nlohmann::json body = nlohmann::json::object();
    body["client_id"] = CLIENT_ID;
    auto request = m_site.post(url("device/code")).json_body(body);
    auto answer = co_await m_site.send(std::move(request));
    if (!answer)
        co_return std::unexpected(cannot_reach(origin, answer.error()));
    if (!answer->ok())
        co_return std::unexpected(fmt::format("{} refused the sign-in request ({})", host_in_force(), error_code(*answer)));

    // A lambda, so that TRY returns from the reading alone and the coroutine can turn the error
    // into one sentence for the page.
    auto read = [&]() -> std::expected<DeviceCode, std::string> {
        auto body = TRY(json::parse_strict(answer->body));
        TRY(detail::record_shape(body, 6));
        DeviceCode code;
        code.device_code = TRY(detail::string_field(body, 0, "device_code"));
        code.user_code = TRY(detail::string_field(body, 1, "user_code"));
        auto uri = TRY(detail::string_field(body, 2, "verification_uri"));
        auto complete = TRY(detail::nullable_string_field(body, 3, "verification_uri_complete"));
        // Safe to dereference because `required` is true: a missing or null value is already an
        // error.
        code.expires_in = *TRY(detail::nullable_u64_field(body, 4, "expires_in", true));
        auto interval = TRY(detail::nullable_u64_field(body, 5, "interval", false));
        // A missing or null interval means 5, and 0 is raised to 1 so that polling never runs
        // without a pause.
        code.interval = interval ? std::max<std::uint64_t>(*interval, 1) : 5;
        code.verification_url = complete ? *complete : uri;
        return code;
    };
    auto code = read();
    if (!code)
        co_return std::unexpected(unreadable(detail::without_excerpt(code.error())));
    // Checked after the choice between the two addresses, so it covers the very one the state will
    // carry.
    if (!openable(code->verification_url))
        co_return std::unexpected(fmt::format("{} sent a sign-in page that is not a safe https address.", host_in_force()));
    co_return std::move(*code);
}

// Asks the site once whether the code has been confirmed and sorts the answer into a Redeemed;
// waiting, retrying and state changes are left to `poll`.
asio::awaitable<AccountManager::Redeemed> AccountManager::redeem(std::string const& device_code) const
{
    auto const origin = backend::config().site_origin.value;
    nlohmann::ordered_json body;
    body["client_id"] = CLIENT_ID;
    body["device_code"] = device_code;
    body["grant_type"] = GRANT_TYPE;
    auto request = m_site.post(url("device/token"));
    // The body is set by hand here instead of through json_body, so the content type must be set
    // as well.
    request.body = body.dump();
    request.header("Content-Type", "application/json");
    auto answer = co_await m_site.send(std::move(request));
    if (!answer)
        co_return Redeemed {Redeemed::Kind::unreachable, cannot_reach(origin, answer.error())};
    if (answer->ok()) {
        auto token = [&]() -> std::expected<std::string, std::string> {
            auto parsed = TRY(json::parse_strict(answer->body));
            TRY(detail::record_shape(parsed, 1));
            return detail::string_field(parsed, 0, "access_token");
        }();
        // A success reply that does not read counts as unreachable, not failed, so the attempt
        // lives on and `poll` asks again.
        if (!token)
            co_return Redeemed {Redeemed::Kind::unreachable, unreadable(detail::without_excerpt(token.error()))};
        co_return Redeemed {Redeemed::Kind::token, std::move(*token)};
    }
    auto const code = error_code(*answer);
    if (code == "authorization_pending")
        co_return Redeemed {Redeemed::Kind::pending, {}};
    if (code == "slow_down")
        co_return Redeemed {Redeemed::Kind::slow_down, {}};
    if (code == "expired_token")
        co_return Redeemed {Redeemed::Kind::failed, EXPIRED};
    if (code == "access_denied")
        co_return Redeemed {Redeemed::Kind::failed, DENIED};
    co_return Redeemed {Redeemed::Kind::failed, fmt::format("{} ended the sign-in ({}).", host_in_force(), code)};
}

// Returns as soon as the code can be shown; the confirmation is awaited by the spawned task. When
// already signed in, it gives the current status without asking the site.
asio::awaitable<std::expected<AccountStatus, std::string>> AccountManager::sign_in_begin()
{
    if (snapshot().kind == Snapshot::Kind::signed_in)
        co_return status();
    auto code = co_await request_code();
    if (!code)
        co_return std::unexpected(std::move(code).error());

    std::uint64_t attempt = 0;
    {
        std::scoped_lock lock(m_attempt_mutex);
        // Each begin gets its own number, by which a late result of an older attempt is told from
        // the current one.
        attempt = ++m_attempts;
    }
    auto const expires_at_ms = add_ms(now_ms(), code->expires_in);
    auto handle = std::make_shared<PollHandle>();
    // The task shares the handle with the state, which is set just below; `poll` waits one
    // interval before its first request. Its parameters are taken by value, so the coroutine owns
    // its copies and does not depend on this lambda.
    spawn([this, handle, device = code->device_code, attempt, interval = code->interval, expires_at_ms] {
        return poll(handle, device, attempt, interval, expires_at_ms);
    });
    // No attempt begins over a session that another attempt stored meanwhile.
    auto status = replace_when([](State const& s) { return !std::holds_alternative<SignedIn>(s); },
        SigningIn {display_code(code->user_code), code->verification_url, handle, attempt, expires_at_ms});
    if (!status) {
        // The state never took the handle, so nothing else would stop the task. The caller gets
        // the status of the session that won, not an error.
        handle->stop();
        co_return this->status();
    }
    announce(*status, "sign-in begun, waiting for the browser");
    co_return std::move(*status);
}

// Waits, checks the deadline, then asks, until the attempt is stopped or has an outcome. The
// interval counts units of m_options.poll_second.
asio::awaitable<void> AccountManager::poll(std::shared_ptr<PollHandle> handle, std::string device_code,
    std::uint64_t attempt, std::uint64_t interval, std::int64_t expires_at_ms)
{
    for (;;) {
        if (m_options.on_poll_wait)
            m_options.on_poll_wait(interval);
        // The cap keeps the product in range: 2^30 waits of one second are about 1.07e18
        // nanoseconds, below the 9.22e18 that 64 bits hold.
        auto const wait = std::chrono::duration_cast<std::chrono::nanoseconds>(m_options.poll_second) * static_cast<std::int64_t>(std::min<std::uint64_t>(interval, 1u << 30));
        auto woken = co_await rt::with_timeout(handle->wait(), wait);
        // The flag is read too, because a stop may arrive just as the wait runs out and is then
        // not reported as a wake-up.
        if ((woken && *woken) || handle->stopped())
            co_return;
        // Checked after the wait and before the request, so a code that expired during the wait is
        // not sent.
        if (now_ms() >= expires_at_ms) {
            end_attempt(attempt, Failed {EXPIRED});
            co_return;
        }
        auto redeemed = co_await redeem(device_code);
        // A stop during the request makes every other answer void, but a token is a live session
        // at the site and has to be dealt with.
        if (handle->stopped() && redeemed.kind != Redeemed::Kind::token)
            co_return;
        switch (redeemed.kind) {
        case Redeemed::Kind::pending:
            continue;
        case Redeemed::Kind::slow_down:
            // The longer interval holds for the rest of the attempt: 5 becomes 10, then 15. Near
            // the top of the range it stays put instead of wrapping to a tiny wait.
            interval = interval > std::numeric_limits<std::uint64_t>::max() - 5 ? interval : interval + 5;
            continue;
        // The interval stays as it is, and the deadline above bounds the retries.
        case Redeemed::Kind::unreachable:
            LOG()->warn("account: poll failed, will retry message={}", redeemed.text);
            continue;
        case Redeemed::Kind::failed:
            end_attempt(attempt, Failed {std::move(redeemed.text)});
            co_return;
        case Redeemed::Kind::token:
            break;
        }
        // A token: the session is loaded before anything is stored. A token obtained after the
        // attempt stopped still goes to end_attempt, which signs it out at the site.
        auto fetched = co_await fetch_session(redeemed.text);
        if (auto* session = std::get_if<Session>(&fetched)) {
            // The session reply may carry a replacement token, which then takes the place of the
            // redeemed one.
            end_attempt(attempt, Approved {session->token.value_or(redeemed.text), std::move(session->user)});
        } else if (std::holds_alternative<NoSession>(fetched)) {
            end_attempt(attempt, Failed {fmt::format("{} issued a session it then did not recognise.", host_in_force())});
        } else {
            auto const* refused = std::get_if<Unauthorized>(&fetched);
            auto sentence = refused ? refused->sentence : std::get<std::string>(fetched);
            auto origin = backend::config().site_origin.value;
            // The token works as far as is known but will not be stored, so it is ended at the
            // site before the failure is shown.
            co_await post_sign_out(std::move(origin), redeemed.text);
            end_attempt(attempt, Failed {"Approved, but the account could not be loaded. " + sentence});
        }
        co_return;
    }
}

// Applies an outcome only while the state still belongs to this attempt. A failure needs one
// check; an approval is checked before the disk write and again after it, and a token that is not
// kept is signed out at the site.
void AccountManager::end_attempt(std::uint64_t attempt, Outcome outcome)
{
    auto const current = [attempt](State const& s) { return is_attempt(s, attempt); };
    // This function is not a coroutine and cannot await the request, so a task takes over the
    // token.
    auto sign_out_later = [this](std::string token) {
        spawn([this, token = std::move(token)]() -> asio::awaitable<void> {
            auto origin = backend::config().site_origin.value;
            co_await post_sign_out(std::move(origin), token);
        });
    };

    if (auto* failed = std::get_if<Failed>(&outcome)) {
        if (between_check_and_change)
            between_check_and_change();
        // Checked and replaced under one lock, so a cancel or a newer begin is never overwritten.
        if (auto status = replace_when(current, SignedOut {std::move(failed->reason)}))
            announce(*status, "sign-in ended");
        return;
    }

    auto& approved = std::get<Approved>(outcome);
    // Taken before the status mutex, as in `refresh`, and held until file and state agree, so no
    // other holder can write or delete account.json in between.
    std::unique_lock file(m_file_mutex);
    bool still = false;
    {
        std::scoped_lock lock(m_status_mutex);
        still = current(m_state);
    }
    // Nothing has been written yet, so only the token at the site has to be ended.
    if (!still) {
        file.unlock();
        sign_out_later(std::move(approved.token));
        return;
    }
    if (between_check_and_change)
        between_check_and_change();

    auto const now = now_ms();
    auto const origin = backend::config().site_origin.value;
    // Written before the state changes, so that signed in is not announced for a session that
    // failed to save. The status mutex is not held during the write.
    auto saved = save_file({approved.token, approved.user, now, origin});
    if (!saved) {
        LOG()->error("could not write account.json err={}", saved.error());
        auto status = replace_when(current,
            SignedOut {"Signed in, but the session could not be saved on this device: " + saved.error()});
        file.unlock();
        // If the attempt was replaced meanwhile, the newer state stands and nothing is announced;
        // the token is ended in both cases.
        if (status)
            announce(*status, "sign-in failed to persist");
        sign_out_later(std::move(approved.token));
        return;
    }
    // The check is made again under the status lock: a cancel, a sign-out or a newer begin that
    // came after the first check keeps its state, and the session just written is taken back.
    auto status = replace_when(current, SignedIn {approved.token, origin, approved.user, now, std::nullopt});
    if (!status) {
        (void)delete_file();
        file.unlock();
        sign_out_later(std::move(approved.token));
        return;
    }
    file.unlock();
    announce(*status, "signed in");
    // Comes after the state change because `ticket` gives nothing until the state is signed in.
    spawn_register_all();
}

}

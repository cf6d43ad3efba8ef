// The session: its fetch from the site, the session check, and sign-out.
#include "account/account.hpp"

#include "account/detail/async_lock.hpp"
#include "account/detail/log.hpp"
#include "account/detail/replies.hpp"
#include "account/detail/signed_in.hpp"
#include "backend/backend.hpp"
#include "json/strict.hpp"
#include "relay/relay.hpp"

namespace account {

namespace {

std::string host_in_force() { return backend::host_of(backend::config().site_origin.value); }

// A header value that may stand as a token: not empty, visible ASCII, spaces and tabs only.
bool usable_token(std::string const& value)
{
    if (value.empty())
        return false;
    for (unsigned char c : value)
        if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e)))
            return false;
    return true;
}

// The raw header value: Response::header trims, which is fine for a token (trimmed white space
// was never part of it), but a value that held only white space reads as empty and is ignored.
std::optional<std::string> replacement_token(http::Response const& response)
{
    auto value = response.header("set-auth-token");
    if (!value || !usable_token(*value))
        return std::nullopt;
    return value;
}

}

asio::awaitable<AccountManager::Fetched> AccountManager::fetch_session(std::string token) const
{
    auto request = SiteClient::authorized(m_site.get(url("get-session")), token);
    auto answer = co_await m_site.send(std::move(request));
    if (!answer)
        co_return cannot_reach(backend::config().site_origin.value, answer.error());
    if (!answer->ok()) {
        auto sentence = fmt::format("{} answered {}", host_in_force(), status_line(answer->status));
        if (answer->status == 401)
            co_return Unauthorized {std::move(sentence)};
        co_return sentence;
    }
    auto replacement = replacement_token(*answer);
    auto read = [&]() -> std::expected<Fetched, std::string> {
        auto body = TRY(json::parse_strict(answer->body));
        if (body.is_null())
            return Fetched {NoSession {}};
        TRY(detail::record_shape(body, 1));
        auto const* user = detail::field(body, 0, "user");
        if (!user)
            return std::unexpected(std::string("missing field `user`"));
        if (user->is_null())
            return std::unexpected(std::string("`user` is null"));
        auto read_user = TRY(read_wire_user(*user));
        return Fetched {Session {replacement, std::move(read_user)}};
    };
    auto fetched = read();
    if (!fetched)
        co_return fmt::format("Couldn't reach {}: {}", host_in_force(), detail::without_excerpt(fetched.error()));
    co_return std::move(*fetched);
}

asio::awaitable<void> AccountManager::post_sign_out(std::string site_origin, std::string token) const
{
    auto request = SiteClient::authorized(m_site.post(site_origin + "/api/auth/sign-out"), token)
                       .json_body(nlohmann::json::object())
                       .limit(m_options.short_limit);
    auto answer = co_await m_site.send(std::move(request));
    if (!answer)
        LOG()->warn("account: sign-out did not reach the site err={}", answer.error().message);
    else if (!answer->ok())
        LOG()->warn("account: sign-out was not accepted status={}", answer->status);
}

asio::awaitable<AccountStatus> AccountManager::refresh()
{
    // 1. One check at a time: a caller that finds one running takes the status it leaves.
    if (!m_refresh_lock->try_lock()) {
        co_await m_refresh_lock->lock();
        m_refresh_lock->unlock();
        co_return status();
    }
    struct Release {
        detail::AsyncRwLock& lock;
        ~Release() { lock.unlock(); }
    } release {*m_refresh_lock};

    // 2. Only a signed-in account is checked.
    auto const before = snapshot();
    if (before.kind != Snapshot::Kind::signed_in)
        co_return status();

    // 3. The request, holding only the refresh lock.
    auto fetched = co_await fetch_session(before.token);

    // 4-6. The outcome counts only for the session it was asked about. Writers of account.json
    // take the file lock before the status lock and hold it until their write is done, so the
    // writes keep the order of the state changes; the status lock itself is never held across
    // the disk, so `account_status` on the main thread never waits for it. A site that no longer
    // takes the token (401) has ended the session as surely as one that answers null.
    auto const same_session = [&](State const& s) {
        auto const* in = std::get_if<SignedIn>(&s);
        return in && in->token == before.token;
    };
    std::string words;
    AccountStatus status;
    std::unique_lock file(m_file_mutex, std::defer_lock);
    if (!std::holds_alternative<std::string>(fetched))
        file.lock();
    if (std::holds_alternative<NoSession>(fetched) || std::holds_alternative<Unauthorized>(fetched)) {
        if (!same_session(copy_state()))
            co_return this->status();
        (void)delete_file();
        auto gone = replace_when(same_session, SignedOut {"This device was signed out: the session was revoked or expired."});
        file.unlock();
        if (!gone)
            co_return this->status();
        announce(*gone, "session gone");
        co_return std::move(*gone);
    }
    std::optional<AccountFile> to_save;
    bool user_changed = false;
    {
        std::unique_lock lock(m_status_mutex);
        if (!same_session(m_state))
            co_return status_of(m_state);
        auto& in = std::get<SignedIn>(m_state);
        if (auto const* failure = std::get_if<std::string>(&fetched)) {
            LOG()->warn("account: could not check the session message={}", *failure);
            in.last_error = *failure;
            words = "site unreachable, session kept";
        } else {
            auto& session = std::get<Session>(fetched);
            user_changed = in.user.id != session.user.id;
            in.user = session.user;
            in.checked_at_ms = now_ms();
            in.last_error.reset();
            if (session.token)
                in.token = *session.token;
            to_save = AccountFile {in.token, in.user, in.checked_at_ms, backend::config().site_origin.value};
            words = "session confirmed";
        }
        relay::SIGNED_IN.store(true, std::memory_order_relaxed);
        detail::note_signed_in_user(m_state);
        status = status_of(m_state);
    }
    if (to_save) {
        if (auto saved = save_file(*to_save); !saved)
            LOG()->error("could not write account.json err={}", saved.error());
    }
    if (file.owns_lock())
        file.unlock();
    // The site now names another user for this token: what was cached for the one before goes.
    if (user_changed && m_options.signed_out)
        m_options.signed_out();
    // 7-9.
    LOG()->info("account: {} state=signed_in", words);
    emit_status(status);
    co_return status;
}

asio::awaitable<AccountManager::Left> AccountManager::leave(State state)
{
    co_await m_sign_out_lock->lock();
    struct Release {
        detail::AsyncRwLock& lock;
        ~Release() { lock.unlock(); }
    } release {*m_sign_out_lock};

    auto const before = snapshot();
    if (before.kind == Snapshot::Kind::signed_in) {
        auto h = hooks();
        std::vector<std::string> ids;
        for (auto const& endpoint : h.client_endpoints ? h.client_endpoints() : std::vector<RelayEndpoint>())
            ids.push_back(endpoint.id);
        if (!ids.empty()) {
            auto request = SiteClient::authorized(m_site.del(before.site_origin + "/api/relay/endpoints"), before.token)
                               .json_body({{"ids", ids}})
                               .limit(m_options.short_limit);
            auto answer = co_await m_site.send(std::move(request));
            if (!answer)
                LOG()->warn("account: removing relay endpoints did not reach the site err={}", answer.error().message);
            else if (!answer->ok())
                LOG()->warn("account: relay endpoints not removed status={}", answer->status);
        }
        co_await post_sign_out(before.site_origin, before.token);
    }
    std::optional<std::string> delete_error;
    AccountStatus status;
    {
        std::scoped_lock file(m_file_mutex);
        delete_error = delete_file();
        if (delete_error) {
            // The session stays on disk and would come back at the next start: say so in the
            // reason the page shows, rather than report a clean sign-out.
            auto* out = std::get_if<SignedOut>(&state);
            if (out) {
                auto note = "Signed out on this device, but account.json could not be removed (" + *delete_error
                    + "); this device signs in again at its next start.";
                out->reason = out->reason ? *out->reason + " " + note : note;
            }
        }
        status = replace(std::move(state));
    }
    co_return Left {std::move(status), std::move(delete_error)};
}

asio::awaitable<std::expected<AccountStatus, std::string>> AccountManager::sign_out()
{
    if (snapshot().kind == Snapshot::Kind::signing_in) {
        auto cancelled = sign_in_cancel();
        co_return cancelled;
    }
    State next = SignedOut {};
    auto left = co_await leave(std::move(next));
    announce(left.status, "signed out");
    if (left.delete_error)
        co_return std::unexpected(left.status["reason"].get<std::string>());
    co_return std::move(left.status);
}

}

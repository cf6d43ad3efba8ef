/*
 * Holds the account session as one of three states, signed out, signing in or signed in, and keeps
 * the rest of the process in step with it. The constructor restores the state from account.json;
 * later changes go through replace_when, which swaps the state under m_status_mutex and in the
 * same step stops a running poll, resets the per-session records and updates the relay flag and
 * the process-wide user id. Readers get copies made under that lock. Telling the front end is a
 * separate step, announce, and so is writing or deleting the file, which replace_when does not do.
 */
#include "account/account.hpp"

#include "account/detail/async_lock.hpp"
#include "account/detail/log.hpp"
#include "account/detail/poll_handle.hpp"
#include "account/detail/signed_in.hpp"
#include "backend/backend.hpp"
#include "hosts/data_dir.hpp"
#include "hosts/host_id.hpp"
#include "json/strict.hpp"
#include "machines/cache.hpp"
#include "platform/unix/unix.hpp"
#include "relay/relay.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <fstream>
#include <system_error>

namespace account {

namespace {

// load_file stops reading soon after passing this size and treats the file as unreadable, so a
// huge file cannot fill memory.
constexpr std::size_t MAX_ACCOUNT_FILE_BYTES = 1024 * 1024;

// A null counts as a wrong type here, not as missing; an empty string is accepted.
std::expected<std::string, std::string> required_string(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return std::unexpected(fmt::format("`{}` must be a string", key));
    return it->get<std::string>();
}

// A string or null; absent reads as null.
std::expected<std::optional<std::string>, std::string> nullable_string(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return std::unexpected(fmt::format("`{}` must be a string or null", key));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::optional<std::int64_t>, std::string> nullable_i64(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::int64_t>();
    // The JSON library stores non-negative integers it parses as unsigned and negative ones as
    // signed, hence two branches. 9223372036854775807 is accepted, 9223372036854775808 is refused
    // by the range check below, and 1.0 is refused because it is a float.
    if (it->is_number_integer() && !it->is_number_unsigned())
        return std::optional<std::int64_t>(it->get<std::int64_t>());
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return std::optional<std::int64_t>(static_cast<std::int64_t>(it->get<std::uint64_t>()));
    return std::unexpected(fmt::format("`{}` must be a 64-bit integer or null", key));
}

// Guards a copy of the user id that can be read without having a manager. replace_when takes this
// lock while holding m_status_mutex, so code holding this one must not go on to take that one.
std::mutex SIGNED_IN_USER_MUTEX;
std::optional<std::string> SIGNED_IN_USER;

std::string_view state_name(AccountStatus const& status)
{
    auto it = status.find("state");
    if (it == status.end() || !it->is_string())
        return "signed_out";
    // The view points into the caller's status object and is valid only as long as that object is.
    return it->get_ref<std::string const&>();
}

}

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("account");
    return log;
}

SiteSettings site_settings()
{
    auto const config = backend::config();
    return {config.site_origin.value, backend::split_list(config.relay_url.value)};
}

void detail::note_signed_in_user(State const& state)
{
    auto const* in = std::get_if<SignedIn>(&state);
    std::scoped_lock lock(SIGNED_IN_USER_MUTEX);
    // A sign-in in progress clears the id just as signing out does; only a finished sign-in sets
    // it.
    SIGNED_IN_USER = in ? std::optional<std::string>(in->user.id) : std::nullopt;
}

std::optional<std::string> signed_in_user_id()
{
    std::scoped_lock lock(SIGNED_IN_USER_MUTEX);
    return SIGNED_IN_USER;
}

RelayEndpoint RelayEndpoint::gateway(p2p::EndpointId const& id) { return {id.to_string(), "gateway", std::nullopt}; }

std::optional<RelayEndpoint> RelayEndpoint::gateway_of_host(std::string_view host_id)
{
    if (auto id = hosts::endpoint_of(host_id))
        return gateway(*id);
    return std::nullopt;
}

void to_json(nlohmann::json& out, RelayEndpoint const& endpoint)
{
    // nlohmann's objects keep keys sorted, which is the order "id", "kind", "label" as well.
    out = {{"id", endpoint.id}, {"kind", endpoint.kind}};
    if (endpoint.label)
        out["label"] = *endpoint.label;
}

std::vector<RelayEndpoint> client_endpoints()
{
    std::vector<RelayEndpoint> endpoints;
    for (auto& id : relay::client_id_texts())
        endpoints.push_back({std::move(id), "app", "Kestrane app (linux)"});
    return endpoints;
}

nlohmann::ordered_json to_json(AccountUser const& user)
{
    nlohmann::ordered_json out;
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
    out["email_verified"] = user.email_verified;
    // A missing image is written as null, so the key is present either way.
    out["image"] = user.image ? nlohmann::ordered_json(*user.image) : nlohmann::ordered_json(nullptr);
    return out;
}

// Reads the form that to_json writes to account.json: snake-case keys, with name and
// email_verified required. The site's form goes through read_wire_user, which is more lenient, so
// the two are not interchangeable.
std::expected<AccountUser, std::string> read_user(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("`user` must be an object"));
    AccountUser user;
    user.id = TRY(required_string(value, "id"));
    user.name = TRY(required_string(value, "name"));
    user.email = TRY(required_string(value, "email"));
    auto verified = value.find("email_verified");
    if (verified == value.end())
        return std::unexpected(std::string("missing field `email_verified`"));
    if (!verified->is_boolean())
        return std::unexpected(std::string("`email_verified` must be a boolean"));
    user.email_verified = verified->get<bool>();
    user.image = TRY(nullable_string(value, "image"));
    return user;
}

std::expected<AccountUser, std::string> read_wire_user(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("`user` must be an object"));
    AccountUser user;
    user.id = TRY(required_string(value, "id"));
    user.email = TRY(required_string(value, "email"));
    // The site may send no name or a null one; both become an empty string, which read_user
    // accepts when the saved file is loaded again.
    user.name = TRY(nullable_string(value, "name")).value_or("");
    // When the key is absent the field keeps the default AccountUser gives it; a value of another
    // type, null included, is an error.
    if (auto verified = value.find("emailVerified"); verified != value.end()) {
        if (!verified->is_boolean())
            return std::unexpected(std::string("`emailVerified` must be a boolean"));
        user.email_verified = verified->get<bool>();
    }
    user.image = TRY(nullable_string(value, "image"));
    return user;
}

// The first problem found ends the parse with its message. token and user are required, while
// checked_at_ms and site_origin may be absent or null.
std::expected<AccountFile, std::string> parse_account_file(std::string_view text)
{
    auto value = TRY(json::parse_strict(text));
    if (!value.is_object())
        return std::unexpected(std::string("expected an object"));
    AccountFile file;
    file.token = TRY(required_string(value, "token"));
    auto user = value.find("user");
    if (user == value.end())
        return std::unexpected(std::string("missing field `user`"));
    file.user = TRY(read_user(*user));
    file.checked_at_ms = TRY(nullable_i64(value, "checked_at_ms"));
    file.site_origin = TRY(nullable_string(value, "site_origin"));
    return file;
}

std::string account_file_text(AccountFile const& file)
{
    nlohmann::ordered_json out;
    out["token"] = file.token;
    out["user"] = to_json(file.user);
    out["checked_at_ms"] = file.checked_at_ms ? nlohmann::ordered_json(*file.checked_at_ms) : nlohmann::ordered_json(nullptr);
    // Left out rather than written as null; parse_account_file reads both the same way.
    if (file.site_origin)
        out["site_origin"] = *file.site_origin;
    // With the default handler, invalid UTF-8 in a name would make dump throw; this one writes the
    // replacement character instead.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string display_code(std::string_view code)
{
    std::string kept;
    for (unsigned char c : code) {
        // c is unsigned because isalnum is undefined for negative values, and the 0x80 test keeps
        // the result independent of the locale. Separators are dropped here, so "abcd-1234"
        // becomes "ABCD1234" and gets its dash back below, while "ab c1" comes out as "ABC1".
        if (c < 0x80 && std::isalnum(c))
            kept += static_cast<char>(std::toupper(c));
    }
    if (kept.size() == 8)
        return kept.substr(0, 4) + "-" + kept.substr(4);
    return kept;
}

std::string cannot_reach(std::string_view site_origin, http::Error const& error)
{
    // Timeouts and failed connections get fixed wording; any other kind shows the error's own
    // message.
    std::string detail = error.kind == http::ErrorKind::timeout ? "timed out"
        : error.kind == http::ErrorKind::connect                 ? "connection failed"
                                                                 : error.message;
    return fmt::format("Couldn't reach {}: {}", backend::host_of(site_origin), detail);
}

// The manager.

std::shared_ptr<AccountManager> AccountManager::create() { return create(Options {}); }

std::shared_ptr<AccountManager> AccountManager::create(Options options, Hooks hooks)
{
    // The relay identity's rule for the configured relays reads the site settings in force.
    relay::install_configured_relays([] { return backend::relay_urls(); });
    // request_limit has to be read before options is moved from in the next statement.
    SiteClient site(options.request_limit);
    return std::make_shared<AccountManager>(std::move(options), std::move(hooks), std::move(site));
}

// Needs no lock, as no other thread can have the object yet. Use create() to build one: spawn
// calls shared_from_this, which requires a shared_ptr owner and so cannot be used from here
// either.
AccountManager::AccountManager(Options options, Hooks hooks, SiteClient site)
    : m_options(std::move(options))
    , m_site(std::move(site))
    , m_hooks(std::move(hooks))
    , m_refresh_lock(std::make_unique<detail::AsyncRwLock>())
    , m_sign_out_lock(std::make_unique<detail::AsyncRwLock>())
{
    // The default has to be in place before the file is loaded, because the end of this
    // constructor calls it when there is no session.
    if (!m_options.signed_out)
        m_options.signed_out = [] { machines::forget_cache(); };
    if (auto file = load_file()) {
        LOG()->info("account: signed in from account.json");
        // A file without a site_origin is taken to belong to the site configured now.
        auto origin = file->site_origin ? *file->site_origin : backend::config().site_origin.value;
        m_state = SignedIn {std::move(file->token), std::move(origin), std::move(file->user), file->checked_at_ms, std::nullopt};
        relay::SIGNED_IN.store(true, std::memory_order_relaxed);
    } else {
        m_state = SignedOut {};
        relay::SIGNED_IN.store(false, std::memory_order_relaxed);
    }
    detail::note_signed_in_user(m_state);
    // Machines cached by an earlier run for a session that is gone belong to nobody signed in now;
    // the next user to sign in must not find them.
    if (std::holds_alternative<SignedOut>(m_state))
        m_options.signed_out();
}

AccountManager::~AccountManager()
{
    std::scoped_lock lock(m_status_mutex);
    // Stops a poll that would otherwise outlive the manager; a SigningIn may have none, hence the
    // null check.
    if (auto* signing = std::get_if<SigningIn>(&m_state); signing && signing->poll)
        signing->poll->stop();
}

void AccountManager::attach(Hooks hooks)
{
    std::scoped_lock lock(m_hooks_mutex);
    m_hooks = std::move(hooks);
}

Hooks AccountManager::hooks() const
{
    std::scoped_lock lock(m_hooks_mutex);
    // Returns a copy so that callers invoke the hooks with m_hooks_mutex released, and a hook may
    // itself call attach.
    return m_hooks;
}

std::filesystem::path AccountManager::file_path() const
{
    auto dir = m_options.data_dir.empty() ? hosts::client_data_dir() : m_options.data_dir;
    return dir / "account.json";
}

// Empty means signed out, whatever the cause. A file that cannot be opened passes silently, while
// one that does not parse or belongs to another site is logged. The file stays on disk in each
// case.
std::optional<AccountFile> AccountManager::load_file() const
{
    auto const path = file_path();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    // The last block is usually short, which makes read fail although bytes arrived, so gcount is
    // checked too. A 5000-byte file gives 4096 bytes, then a failed read with 904, then a failed
    // read with 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > MAX_ACCOUNT_FILE_BYTES)
            break;
    }
    if (in.bad())
        return std::nullopt;
    auto file = text.size() > MAX_ACCOUNT_FILE_BYTES
        ? std::expected<AccountFile, std::string>(std::unexpected(fmt::format("file is larger than {} bytes", MAX_ACCOUNT_FILE_BYTES)))
        : parse_account_file(text);
    if (!file) {
        LOG()->warn("account.json failed to parse (corrupt, or from an incompatible version) — treating as signed out; "
                    "sign in again err={} path={}",
            file.error(), path.string());
        return std::nullopt;
    }
    // Keeps a token issued by one site from being used with another after the configuration
    // changes.
    if (file->site_origin && *file->site_origin != backend::config().site_origin.value) {
        LOG()->info("account.json belongs to another site than the configured one; signed out");
        return std::nullopt;
    }
    return std::move(*file);
}

// Writes only the file; the state in memory has to be changed separately.
std::expected<void, std::string> AccountManager::save_file(AccountFile const& file) const
{
    auto const path = file_path();
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec.message());
    // Called before the write is tried, so it also counts writes that then fail.
    if (m_options.on_file_write)
        m_options.on_file_write();
    auto written = platform::unix::write_private_file(path, account_file_text(file));
    if (!written)
        return std::unexpected(written.error().to_string());
    return {};
}

// The result reads the other way round from save_file: empty means success, and a string is the
// error. A file that was already gone counts as deleted.
std::optional<std::string> AccountManager::delete_file() const
{
    std::error_code ec;
    std::filesystem::remove(file_path(), ec);
    if (!ec || ec == std::errc::no_such_file_or_directory)
        return std::nullopt;
    LOG()->warn("could not delete account.json err={}", ec.message());
    return ec.message();
}

std::int64_t AccountManager::now_ms() const
{
    if (m_options.wall_ms)
        return m_options.wall_ms();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 would give a negative time, so it is clamped to 0; a value
    // from wall_ms is returned as it is.
    return ms < 0 ? 0 : ms;
}

std::chrono::steady_clock::time_point AccountManager::now() const
{
    return m_options.monotonic ? m_options.monotonic() : std::chrono::steady_clock::now();
}

// Each call gets its own strand, so the steps of one task never overlap, but two tasks can run at
// the same time and must use the mutexes for what they share. The lambda owns the task, so its
// captures last as long as the coroutine. An exception ends up in the rt::log_failure handler, not
// with the caller.
void AccountManager::spawn(std::function<asio::awaitable<void>()> task) const
{
    auto executor = m_options.executor ? *m_options.executor : rt::executor();
    // The task keeps the manager alive until it ends.
    asio::co_spawn(asio::make_strand(executor),
        [self = shared_from_this(), task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
        rt::log_failure("account"));
}

// The path goes in without a leading slash: "abc" gives the origin followed by "/api/auth/abc".
// The origin is the configured one at the time of the call, whereas bearer() hands out the one
// stored with the session.
std::string AccountManager::url(std::string_view path) const
{
    return backend::config().site_origin.value + "/api/auth/" + std::string(path);
}

// Token, origin and user id are copied under one lock, so they belong to the same session, though
// that session may have been replaced by the time the caller uses them.
std::optional<Bearer> AccountManager::bearer() const
{
    std::scoped_lock lock(m_status_mutex);
    if (auto const* in = std::get_if<SignedIn>(&m_state))
        return Bearer {in->token, in->site_origin, in->user.id};
    return std::nullopt;
}

Snapshot AccountManager::snapshot() const
{
    std::scoped_lock lock(m_status_mutex);
    if (auto const* in = std::get_if<SignedIn>(&m_state))
        return {Snapshot::Kind::signed_in, in->token, in->site_origin};
    if (std::holds_alternative<SigningIn>(m_state))
        return {Snapshot::Kind::signing_in, {}, {}};
    return {};
}

State AccountManager::copy_state() const
{
    std::scoped_lock lock(m_status_mutex);
    return m_state;
}

AccountStatus AccountManager::status() const
{
    std::scoped_lock lock(m_status_mutex);
    return status_of(m_state);
}

// Takes the state as an argument and locks nothing, so replace_when can call it while holding
// m_status_mutex. No branch includes the token, which keeps it out of what emit_status sends.
AccountStatus AccountManager::status_of(State const& state)
{
    AccountStatus out;
    std::visit(
        [&](auto const& s) {
            using S = std::decay_t<decltype(s)>;
            // The last branch takes whatever is neither SignedOut nor SigningIn, so a new kind of
            // state needs a branch of its own before it.
            if constexpr (std::is_same_v<S, SignedOut>) {
                out["state"] = "signed_out";
                out["reason"] = s.reason ? AccountStatus(*s.reason) : AccountStatus(nullptr);
            } else if constexpr (std::is_same_v<S, SigningIn>) {
                out["state"] = "signing_in";
                out["user_code"] = s.user_code;
                out["verification_url"] = s.verification_url;
                out["expires_at_ms"] = s.expires_at_ms;
            } else {
                out["state"] = "signed_in";
                out["user"] = to_json(s.user);
                out["site_origin"] = backend::config().site_origin.value;
                out["checked_at_ms"] = s.checked_at_ms ? AccountStatus(*s.checked_at_ms) : AccountStatus(nullptr);
                out["last_error"] = s.last_error ? AccountStatus(*s.last_error) : AccountStatus(nullptr);
            }
        },
        state);
    return out;
}

// The nullptr becomes an empty function, which replace_when does not call, so the result is never
// empty and can be dereferenced.
AccountStatus AccountManager::replace(State state) { return *replace_when(nullptr, std::move(state)); }

std::optional<AccountStatus> AccountManager::replace_when(std::function<bool(State const&)> const& current, State state)
{
    // What was kept for the user before goes when the account signs out and when another user's
    // session comes in.
    bool forget = std::holds_alternative<SignedOut>(state);
    AccountStatus status;
    {
        std::scoped_lock lock(m_status_mutex);
        // Runs under m_status_mutex, so the condition must not call methods that take it. On
        // refusal nothing has changed yet: state, poll and records stay as they were.
        if (current && !current(m_state))
            return std::nullopt;
        if (auto const* next = std::get_if<SignedIn>(&state)) {
            auto const* before = std::get_if<SignedIn>(&m_state);
            // A new token for the same user keeps the data. Coming from SignedOut or SigningIn
            // there is no user to compare with, so it is forgotten even if the same person
            // returns. Moving to SigningIn forgets nothing by itself.
            forget = !before || before->user.id != next->user.id;
        }
        // Has to come before the assignment below, which drops the handle.
        if (auto* signing = std::get_if<SigningIn>(&m_state); signing && signing->poll)
            signing->poll->stop();
        m_state = std::move(state);
        {
            // Taken inside m_status_mutex; code that needs both must use the same order, or two
            // threads can deadlock.
            std::scoped_lock record(m_record_mutex);
            // Goes up with each replacement, even one for the same user, so a number read earlier
            // no longer matches. The two records below start empty for the new state.
            ++m_generation;
            m_registered.clear();
            m_failed_at.reset();
        }
        // Flag and user id are set before the lock is released; otherwise two racing replacements
        // could leave them describing the older state.
        relay::SIGNED_IN.store(std::holds_alternative<SignedIn>(m_state), std::memory_order_relaxed);
        detail::note_signed_in_user(m_state);
        // Built under the lock so that the caller announces this change and not a later one.
        status = status_of(m_state);
    }
    // Called after the lock is released, so the callback may use the manager.
    if (forget && m_options.signed_out)
        m_options.signed_out();
    return status;
}

// By now the state has already changed, so a missing hook is ignored and a failed send is only
// logged.
void AccountManager::emit_status(AccountStatus const& status) const
{
    auto h = hooks();
    if (!h.emit)
        return;
    if (auto sent = h.emit("account-changed", nlohmann::json(status)); !sent)
        LOG()->warn("failed to emit account-changed err={}", sent.error());
}

void AccountManager::announce(AccountStatus const& status, std::string_view message) const
{
    LOG()->info("account: {} state={}", message, state_name(status));
    emit_status(status);
    // Only signing out also sends the machines event, with an empty list, so that the previous
    // user's machines do not stay on display.
    if (state_name(status) != "signed_out")
        return;
    auto h = hooks();
    if (!h.emit)
        return;
    nlohmann::json view = machines::view({}, std::nullopt, std::nullopt);
    if (auto sent = h.emit("account-machines-changed", view); !sent)
        LOG()->warn("failed to emit account-machines-changed err={}", sent.error());
}

AccountStatus AccountManager::sign_in_cancel()
{
    // Checked and replaced under one lock: a sign-in that ends meanwhile stays as it ended.
    auto status = replace_when([](State const& s) { return std::holds_alternative<SigningIn>(s); },
        SignedOut {"Sign-in cancelled."});
    // No sign-in was in progress, perhaps because it had just completed, so the current status is
    // returned and nothing is announced.
    if (!status)
        return this->status();
    announce(*status, "sign-in cancelled");
    return *status;
}

}

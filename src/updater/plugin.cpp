// The shell's "updater" plugin and the "resources" plugin that releases its handles.

#include "updater/updater.hpp"

#include "logging/log.hpp"
#include "rt/runtime.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>

namespace updater {

namespace {

spdlog::logger& log()
{
    // A function-local static is set up once, on the first call, and that setup is thread-safe, so
    // jobs on the blocking pool may log as well.
    static auto const logger = logging::target("updater");
    return *logger;
}

// How many update handles may be open at once; a check beyond that releases the oldest.
constexpr std::size_t MAX_HANDLES = 4;
// How often at most the page hears of the download's progress.
constexpr std::size_t PROGRESS_STEP = 256 * 1024;

// One update the page was offered: what was offered, and the build once it has been downloaded.
struct Handle {
    // Filled in before the handle enters the map and not changed afterwards.
    Offer offer;
    std::mutex busy; // held while the update is downloaded or installed
    // Read and written only with `busy` held. It stays after a failed install, so a later
    // `install` on the same handle needs no second download.
    std::optional<Build> build;
};

}

// Ids ascend from 1 and the map sorts by id, so its first entry is the oldest. The mutex guards
// the map and the counter, not what a handle contains; `busy` does that for each handle.
class Handles {
public:
    uint32_t add(Offer offer)
    {
        std::scoped_lock lock(m_mutex);
        // Room is made before the new entry goes in, so the limit is never exceeded: with ids 1 to
        // 4 open, the next check drops 1 and adds 5. A download still running on 1 goes on,
        // because its job holds a shared pointer of its own.
        while (m_open.size() >= MAX_HANDLES)
            m_open.erase(m_open.begin());
        auto rid = m_next++;
        auto handle = std::make_shared<Handle>();
        handle->offer = std::move(offer);
        m_open.emplace(rid, std::move(handle));
        return rid;
    }

    // Gives a shared pointer, not a reference: another thread may close or push out the entry as
    // soon as the lock is released. An unknown id gives null.
    std::shared_ptr<Handle> find(uint32_t rid) const
    {
        std::scoped_lock lock(m_mutex);
        auto it = m_open.find(rid);
        return it == m_open.end() ? nullptr : it->second;
    }

    // False when the id was never given out, is closed already or was pushed out by newer checks.
    bool close(uint32_t rid)
    {
        std::scoped_lock lock(m_mutex);
        return m_open.erase(rid) > 0;
    }

private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<Handle>> m_open;
    uint32_t m_next = 1;
};

// The header only declares `Handles`, so code elsewhere gets its instance here. Both plugins need
// the same one, or `close` would not find the ids that `check` gave out.
std::shared_ptr<Handles> make_handles() { return std::make_shared<Handles>(); }

namespace {

std::expected<uint32_t, std::string> resource_id(shell::Call const& call, std::string_view command)
{
    auto const* json = std::get_if<nlohmann::json>(&call.payload);
    auto invalid = [&](std::string_view detail) {
        return std::unexpected(fmt::format("invalid args `rid` for command `{}`: {}", command, detail));
    };
    if (!json || !json->is_object())
        return invalid("expected an object of arguments");
    auto it = json->find("rid");
    if (it == json->end())
        return invalid(fmt::format("command {} missing required key rid", command));
    // A whole number may be stored as signed or unsigned, so both are taken; -1, 2.0 and "2" are
    // refused. The sign is tested first because -1 read as uint64_t would become a huge value.
    bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    // The range is tested at 64 bits, since a direct 32-bit read would turn 4294967296 into 0.
    if (!whole || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return invalid("expected a resource id");
    return it->get<uint32_t>();
}

// Progress is optional: without a readable `onEvent` string the result is a default-made channel,
// not an error, and `run` asks `valid()` before it sends.
shell::Channel progress_channel(shell::Call const& call)
{
    auto const* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object())
        return {};
    auto it = json->find("onEvent");
    if (it == json->end() || !it->is_string())
        return {};
    auto id = shell::parse_channel_reference(it->get<std::string>());
    return id ? call.channel(*id) : shell::Channel {};
}

// What the posted work of the plugin shares with it; the work may outlive the plugin.
struct State {
    std::shared_ptr<Handles> handles;
    Settings settings;

    void run_check(shell::Reply reply);
    std::expected<void, std::string> run(Handle& handle, bool fetch, bool put, shell::Channel const& channel);
};

class UpdaterPlugin final : public shell::Plugin {
public:
    UpdaterPlugin(std::shared_ptr<Handles> handles, std::optional<Settings> settings)
        : m_handles(std::move(handles))
    {
        // `take` copies `m_handles` into the state, so it may run only here, after the initialiser
        // list has set it.
        if (settings)
            take(std::move(*settings));
    }

    std::string_view name() const override { return "updater"; }

    std::expected<void, std::string> init(shell::AppHandle const& app) override
    {
        // State made by the constructor is kept; the context's settings are read only while there
        // is none.
        if (!m_state)
            take(settings_from(app.context()));
        return {};
    }

    bool handle(std::string_view command, shell::Call&& call) override
    {
        // Names are sorted out before the state is looked at, so false means a foreign command
        // even when updates are off. From here on each path sees to the reply itself and gives
        // true, errors included.
        if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
            return false;
        if (!m_state) {
            call.reply.err_text(NOT_AVAILABLE);
            return true;
        }
        if (command == "check") {
            asio::post(rt::blocking_pool(), [state = m_state, reply = std::move(call.reply)]() mutable {
                state->run_check(std::move(reply));
            });
            return true;
        }
        auto rid = resource_id(call, command);
        if (!rid) {
            call.reply.err_text(rid.error());
            return true;
        }
        // Looked up now, not in the job: the pointer then keeps the handle alive even if it is
        // closed before the job starts.
        auto handle = m_state->handles->find(*rid);
        if (!handle) {
            call.reply.err_text(fmt::format("There is no update with the resource id {}; check for updates again.", *rid));
            return true;
        }
        // The three remaining commands come down to two switches: `download` only fetches,
        // `install` only puts in place, and `download_and_install` does both in one job.
        bool fetch = command != "install";
        bool put = command != "download";
        asio::post(rt::blocking_pool(), [state = m_state, handle, fetch, put, channel = progress_channel(call),
                                            reply = std::move(call.reply)]() mutable {
            auto done = state->run(*handle, fetch, put, channel);
            if (done)
                reply.ok(nullptr);
            else
                reply.err_text(done.error());
        });
        return true;
    }

private:
    // Settings with a usable key make the plugin work; without, it refuses every command.
    void take(Settings settings)
    {
        // This only tests that the key reads. The settings keep the key as given, and `download`
        // derives the key line again.
        auto key = public_key_line(settings.pubkey);
        if (!key) {
            log().info("app updates are off in this build: {}", key.error());
            return;
        }
        if (settings.endpoints.empty() || settings.program.empty()) {
            log().info("app updates are off: no update address, or the program's own file is unknown");
            return;
        }
        // Set last, once both tests have passed; a null `m_state` is how `handle` knows that
        // updates are off.
        m_state = std::make_shared<State>(State {m_handles, std::move(settings)});
    }

    std::shared_ptr<Handles> m_handles;
    std::shared_ptr<State> m_state;
};

void State::run_check(shell::Reply reply)
{
    auto offer = check(settings);
    if (!offer) {
        log().warn("update check failed: {}", offer.error());
        return reply.err_text(offer.error());
    }
    // An empty offer is a success: the page gets null, not an error.
    if (!*offer)
        return reply.ok(nullptr);
    nlohmann::json answer {
        {"version", (*offer)->version},
        {"currentVersion", (*offer)->current_version},
        {"date", (*offer)->date ? nlohmann::json(*(*offer)->date) : nlohmann::json(nullptr)},
        {"body", (*offer)->body ? nlohmann::json(*(*offer)->body) : nlohmann::json(nullptr)},
    };
    // The offer is moved into its handle here, so the answer's fields have to be copied out of it
    // first.
    answer["rid"] = handles->add(std::move(**offer));
    reply.ok(answer);
}

std::expected<void, std::string> State::run(Handle& handle, bool fetch, bool put, shell::Channel const& channel)
{
    // Tried, not waited for: a second command on the same handle is answered at once instead of
    // holding a pool thread through a long download. The lock lasts until the return, install
    // included.
    std::unique_lock lock(handle.busy, std::try_to_lock);
    if (!lock.owns_lock())
        return std::unexpected(std::string("This update is already being downloaded or installed."));
    // An update that could not be installed is not downloaded either.
    if (put) {
        if (auto allowed = may_install(settings.program); !allowed) {
            log().warn("update not installed: the program's folder is not writable");
            return allowed;
        }
    }
    // A build kept from an earlier `download` is used again, and then no progress events are sent.
    if (fetch && !handle.build) {
        bool started = false;
        std::size_t told = 0;
        // Turns running totals into steps. With 500000 bytes announced and calls at 200000, 300000
        // and 500000, the first sends only `Started`, the second a chunk of 300000 and the third
        // one of 200000, which is below the step but completes the total.
        auto progress = [&](std::size_t received, std::optional<std::size_t> total) {
            if (!channel.valid())
                return;
            if (!started) {
                started = true;
                channel.send_json({{"event", "Started"},
                    {"data", {{"contentLength", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}}}});
            }
            if (received - told >= PROGRESS_STEP || (total && received == *total)) {
                channel.send_json({{"event", "Progress"}, {"data", {{"chunkLength", received - told}}}});
                told = received;
            }
        };
        auto build = download(settings, handle.offer, progress);
        if (!build) {
            log().warn("update download failed: {}", build.error());
            return std::unexpected(std::move(build.error()));
        }
        // Stored only after a successful download, so a failed one leaves the handle empty and the
        // command can be repeated.
        handle.build = std::move(*build);
        if (channel.valid())
            channel.send_json({{"event", "Finished"}});
    }
    if (!put)
        return {};
    // Only a plain `install` can end here; with `fetch` set, the build is there by now.
    if (!handle.build)
        return std::unexpected(std::string("This update has not been downloaded yet."));
    return install(settings.program, *handle.build);
}

class ResourcesPlugin final : public shell::Plugin {
public:
    explicit ResourcesPlugin(std::shared_ptr<Handles> handles)
        : m_handles(std::move(handles))
    {
    }

    std::string_view name() const override { return "resources"; }

    // Closing only forgets the id. A job already running on the handle finishes with its own
    // pointer.
    bool handle(std::string_view command, shell::Call&& call) override
    {
        if (command != "close")
            return false;
        auto rid = resource_id(call, command);
        if (!rid)
            call.reply.err_text(rid.error());
        else if (!m_handles->close(*rid))
            call.reply.err_text(fmt::format("There is no resource with the id {}.", *rid));
        else
            call.reply.ok(nullptr);
        return true;
    }

private:
    std::shared_ptr<Handles> m_handles;
};

}

std::unique_ptr<shell::Plugin> plugin(std::shared_ptr<Handles> handles)
{
    return std::make_unique<UpdaterPlugin>(std::move(handles), std::nullopt);
}

std::unique_ptr<shell::Plugin> plugin(std::shared_ptr<Handles> handles, Settings settings)
{
    return std::make_unique<UpdaterPlugin>(std::move(handles), std::move(settings));
}

std::unique_ptr<shell::Plugin> resources_plugin(std::shared_ptr<Handles> handles)
{
    return std::make_unique<ResourcesPlugin>(std::move(handles));
}

}

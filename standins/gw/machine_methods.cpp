/*
 * Answers the machine-wide methods: collaboration settings, keep-awake and telemetry, push
 * devices, Slack status and the gateway's own update. Their state lives in JSON files in the hub's
 * data folder, and a method that changes one holds files_lock from the read to the write, so that
 * two calls can't undo each other's change. An update spans two processes: gateway_update records
 * it as running and starts `gw self-update`, and gateway_update_status later decides the outcome
 * by comparing the target with the version that is answering.
 */
#include "machine_methods.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "child_run.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "state_file.hpp"
#include "try.hpp"
#include "version.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the new
// process gets the daemon's environment.
extern char** environ;

namespace gw::machine {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace fs = std::filesystem;

// Two minutes, counted from the record's at_ms, and applied once the update has stopped waiting
// for chats.
constexpr std::uint64_t kUpdateGiveUpMs = 120'000;

fs::path file_of(CallContext& ctx, char const* name) { return ctx.hub.data_dir() / name; }

// Lays the stored values over the defaults, key by key. A file of {"max_children": 4, "x": 1}
// gives 4 children, the other defaults and no `x`. Values aren't checked here; collab_set_settings
// does that before it writes.
json collab_of(json const& file)
{
    json settings { { "enabled", true }, { "global_access", false }, { "max_children", 8 }, { "default_workspace", "shared" },
        { "external", "ask" } };
    for (auto const& [key, value] : file.items())
        if (settings.contains(key))
            settings[key] = value;
    return settings;
}

// `holding` is worked out afresh from the mode and the count of running sessions: with
// "while_agents_run", 2 sessions give true and 0 give false, while "always" gives true for both.
json keep_awake_of(CallContext& ctx, json const& file)
{
    auto const mode = state::get(file, "keep_awake", std::string("while_agents_run"));
    auto const running = ctx.hub.system_status()["sessions"].value("running", std::uint64_t { 0 });
    bool const holding = mode == "always" || (mode == "while_agents_run" && running > 0);
    return json { { "mode", mode }, { "holding", holding }, { "running", running }, { "reason", nullptr }, { "on_battery", false } };
}

json telemetry_of(json const& file) { return json { { "crash_reports", state::get(file, "crash_reports", false) } }; }

// Builds each device from named fields with defaults, so other keys in the file, such as the
// `gone` and `fails` that push_test reads, don't reach the client. Entries that aren't objects are
// left out.
json devices_answer(json const& file)
{
    json devices = json::array();
    for (auto const& d : state::get(file, "devices", json::array()))
        if (d.is_object())
            devices.push_back({ { "device_id", state::get(d, "device_id", "") }, { "label", state::get(d, "label", "") },
                { "platform", state::get(d, "platform", "") }, { "via_account", false }, { "muted", state::get(d, "muted", false) } });
    return json { { "devices", std::move(devices) } };
}

// Gives a reference into `file`, so edits through it are part of what the caller writes back, and
// `file` must outlive it. A missing or wrongly typed `devices` becomes an empty array first.
json& device_list(json& file)
{
    auto& devices = file["devices"];
    if (!devices.is_array())
        devices = json::array();
    return devices;
}

// The version becomes a folder name under `releases`, so it must start with a digit and can't hold
// a slash. "1.2.3-rc.1+5" passes; "v1.2", ".." and the empty string don't.
bool valid_version(std::string_view v)
{
    return !v.empty() && v.size() <= 64 && std::isdigit(static_cast<unsigned char>(v[0]))
        && std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'; });
}

fs::path own_binary()
{
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("gw") : self;
}

// Starts `gw self-update --artifact` in a session of its own, its output appended to the log.
bool start_replacement(fs::path const& artifact, fs::path const& data_dir, fs::path const& log)
{
    // O_CREAT below can make the log file but not its folder, so the folder has to be there before
    // the spawn.
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    auto const program = own_binary().string();
    std::vector<std::string> args { program, "self-update", "--artifact", artifact.string(), "--data-dir", data_dir.string() };
    // argv points into the strings of `args`, so `args` must stay alive and unchanged until
    // posix_spawn returns. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order they are added. The log must be opened as
    // descriptor 1 before 2 is made a copy of it; the other way round, errors would go to the
    // daemon's old standard output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own, the updater is outside the daemon's process group, so a signal sent
    // to that group doesn't end it midway.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // True says that the process was started, not that the update worked; gateway_update_status
    // finds that out from the version.
    return spawned == 0;
}

bool chats_running(Hub& hub) { return state::get(hub.system_status()["sessions"], "running", std::uint64_t { 0 }) > 0; }

// The record kept in standin_update.json. `at_ms` starts the give-up clock and `waiting` holds it
// off; both are bookkeeping that gateway_update_status takes out of its answer.
json running_status(std::string const& target, bool waiting)
{
    return json { { "state", "running" }, { "target_version", target },
        { "message", waiting ? fmt::format("Waiting for the running chats to end before installing gw {}", target) : fmt::format("Installing gw {}", target) },
        { "log_tail", json::array() }, { "at_ms", state::now_ms() }, { "waiting", waiting } };
}

// An update asked for "when idle" starts once no chat runs; it is looked at twice a second.
asio::awaitable<void> replace_when_idle(Hub& hub, std::string target, fs::path artifact, fs::path log)
{
    // The target and the paths are parameters by value because this coroutine goes on after the
    // gateway_update call that spawned it has returned. The hub is a reference and must outlive
    // the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (chats_running(hub)) {
        timer.expires_after(std::chrono::milliseconds(500));
        co_await timer.async_wait(asio::use_awaitable);
    }
    {
        // The lock is taken after the last co_await, so it isn't held across a suspension. Writing
        // the record again gives it a new at_ms, so time spent waiting for chats doesn't count
        // towards the two minutes.
        std::lock_guard files(state::files_lock());
        (void)state::write_object(hub.data_dir() / "standin_update.json", running_status(target, false));
    }
    start_replacement(artifact, hub.data_dir(), log);
}

std::vector<std::string> log_tail_of(fs::path const& log)
{
    std::error_code ec;
    auto const size = fs::file_size(log, ec);
    if (ec)
        return {};
    std::ifstream in(log, std::ios::binary);
    // Only the last 16 KiB are read, however long the log has grown: a size of 20000 starts at
    // 3616. A log that doesn't exist has already given an empty list.
    auto const start = size > 16384 ? size - 16384 : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return tail_lines(tail, 20);
}

} // namespace

asio::awaitable<Result<json>> collab_settings(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    co_return collab_of(state::read_object(file_of(ctx, "standin_collab_settings.json")));
}

asio::awaitable<Result<json>> collab_set_settings(CallContext& ctx, rpc::Params const& p)
{
    json const* given = GW_CO_TRY(p.optional_object("settings"));
    if (given == nullptr)
        co_return std::unexpected(rpc::missing_parameter("settings"));
    auto const bad = [](std::string_view detail) { return std::unexpected(state::invalid("settings", detail)); };
    std::lock_guard files(state::files_lock());
    // Starting from the stored settings lets a client send just the keys it changes. The loop
    // edits this copy, so one bad value refuses the whole request and leaves the file as it was.
    auto settings = collab_of(state::read_object(file_of(ctx, "standin_collab_settings.json")));
    for (auto const& [key, value] : given->items()) {
        if (key == "enabled" || key == "global_access") {
            if (!value.is_boolean())
                co_return bad(fmt::format("has an `{}` that is not true or false", key));
        } else if (key == "max_children") {
            // is_number_unsigned comes first, so negative numbers, fractions and strings are
            // refused before get converts the value.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 64)
                co_return bad("has a `max_children` that is not a whole number from 1 to 64");
        } else if (key == "default_workspace") {
            // A JSON value that isn't a string is unequal to both words, so this also refuses
            // wrong types.
            if (value != "shared" && value != "worktree")
                co_return bad("has a `default_workspace` that is not \"shared\" or \"worktree\"");
        } else if (key == "external") {
            if (value != "off" && value != "ask" && value != "auto")
                co_return bad("has an `external` that is not \"off\", \"ask\" or \"auto\"");
        } else {
            // An unknown key is passed over without an error and isn't stored.
            continue;
        }
        settings[key] = value;
    }
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_collab_settings.json"), settings));
    co_return settings;
}

asio::awaitable<Result<json>> system_status(CallContext& ctx, rpc::Params const&)
{
    auto status = ctx.hub.system_status();
    std::lock_guard files(state::files_lock());
    auto const file = state::read_object(file_of(ctx, "standin_machine.json"));
    status["keep_awake"] = keep_awake_of(ctx, file);
    status["telemetry"] = telemetry_of(file);
    co_return status;
}

asio::awaitable<Result<json>> system_set_keep_awake(CallContext& ctx, rpc::Params const& p)
{
    auto mode = GW_CO_TRY(p.string("mode"));
    if (mode != "while_agents_run" && mode != "always" && mode != "never")
        co_return std::unexpected(state::invalid("mode", "must be \"while_agents_run\", \"always\" or \"never\""));
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_machine.json"));
    // Telemetry's `crash_reports` lives in the same file, so the object read is changed in place
    // and written whole; a fresh object would lose that setting.
    file["keep_awake"] = mode;
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_machine.json"), file));
    co_return json { { "keep_awake", keep_awake_of(ctx, file) } };
}

asio::awaitable<Result<json>> system_set_telemetry(CallContext& ctx, rpc::Params const& p)
{
    bool const on = GW_CO_TRY(p.boolean("crash_reports"));
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_machine.json"));
    file["crash_reports"] = on;
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_machine.json"), file));
    co_return json { { "telemetry", telemetry_of(file) } };
}

asio::awaitable<Result<json>> push_register(CallContext& ctx, rpc::Params const& p)
{
    auto device_id = GW_CO_TRY(state::short_string(p, "device_id"));
    auto platform = GW_CO_TRY(state::short_string(p, "platform", 32));
    if (platform != "ios" && platform != "android")
        co_return std::unexpected(state::invalid("platform", "must be \"ios\" or \"android\""));
    // The grant and the device's key are what a real daemon sends pushes with; the stand-in sends
    // none, so it checks them and keeps neither.
    GW_CO_TRY(state::short_string(p, "grant", 16384));
    GW_CO_TRY(state::short_string(p, "device_pubkey", 4096));
    auto label = GW_CO_TRY(p.optional_string("label")).value_or("");
    if (label.size() > 200)
        co_return std::unexpected(state::invalid("label", "must be at most 200 bytes"));
    // The host id is read for its check alone; the value isn't stored.
    GW_CO_TRY(p.optional_string("host_id"));
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_push.json"));
    auto& devices = device_list(file);
    // A phone that registers again is found by its id: platform and label are replaced, and its
    // muted flag stays as it was.
    auto found = std::find_if(devices.begin(), devices.end(), [&](json const& d) { return d.is_object() && state::get(d, "device_id", "") == device_id; });
    if (found == devices.end()) {
        // The limit is looked at for new ids alone, so a full list doesn't stop a known phone from
        // registering again.
        if (devices.size() >= kMaxDevices)
            co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this machine already has {} phones: remove one in Options first", kMaxDevices) });
        devices.push_back({ { "device_id", device_id }, { "muted", false } });
        // push_back may move the array's elements and so invalidate iterators, which is why
        // `found` is set anew to the last element.
        found = devices.end() - 1;
    }
    (*found)["platform"] = platform;
    (*found)["label"] = label;
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_push.json"), file));
    co_return json { { "registered", true } };
}

asio::awaitable<Result<json>> push_unregister(CallContext& ctx, rpc::Params const& p)
{
    auto device_id = GW_CO_TRY(state::short_string(p, "device_id"));
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_push.json"));
    auto& devices = device_list(file);
    auto const before = devices.size();
    // Removes every entry with this id, should there be several, and leaves entries that aren't
    // objects alone. An unknown id is no error: the size is unchanged and `removed` is false.
    devices.erase(std::remove_if(devices.begin(), devices.end(), [&](json const& d) { return d.is_object() && state::get(d, "device_id", "") == device_id; }),
        devices.end());
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_push.json"), file));
    co_return json { { "removed", devices.size() != before } };
}

asio::awaitable<Result<json>> push_list(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    co_return devices_answer(state::read_object(file_of(ctx, "standin_push.json")));
}

asio::awaitable<Result<json>> push_set_device_muted(CallContext& ctx, rpc::Params const& p)
{
    auto device_id = GW_CO_TRY(state::short_string(p, "device_id"));
    bool const muted = GW_CO_TRY(p.boolean("muted"));
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_push.json"));
    auto& devices = device_list(file);
    auto found = std::find_if(devices.begin(), devices.end(), [&](json const& d) { return d.is_object() && state::get(d, "device_id", "") == device_id; });
    if (found == devices.end())
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no phone {} is registered on this machine", device_id) });
    (*found)["muted"] = muted;
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_push.json"), file));
    co_return devices_answer(file);
}

asio::awaitable<Result<json>> push_test(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_push.json"));
    auto& devices = device_list(file);
    // Adding this key leaves the `devices` reference valid, because nlohmann::json keeps an
    // object's members in a std::map, whose nodes don't move.
    auto& sent = file["sent"];
    if (!sent.is_array())
        sent = json::array();
    json outcomes = json::array();
    json kept = json::array();
    auto const now = state::now_ms();
    for (auto const& d : devices) {
        if (!d.is_object())
            continue;
        auto const id = state::get(d, "device_id", "");
        // A device marked gone is reported this once and left out of `kept`, so the write below
        // forgets it. No method here sets `gone` or `fails`; they are read from the file as found.
        if (state::get(d, "gone", false)) {
            outcomes.push_back({ { "device_id", id }, { "ok", false }, { "gone", true }, { "error", nullptr } });
            continue;
        }
        kept.push_back(d);
        // A muted device stays registered but gets neither an outcome nor an entry in `sent`.
        if (state::get(d, "muted", false))
            continue;
        if (auto fails = d.find("fails"); fails != d.end() && fails->is_string()) {
            outcomes.push_back({ { "device_id", id }, { "ok", false }, { "gone", false }, { "error", *fails } });
            continue;
        }
        outcomes.push_back({ { "device_id", id }, { "ok", true }, { "gone", false }, { "error", nullptr } });
        sent.push_back({ { "device_id", id }, { "at_ms", now }, { "text", "Test from Kestrane" } });
    }
    // New entries go to the back, so the oldest are dropped from the front until kMaxSentKept
    // remain.
    while (sent.size() > kMaxSentKept)
        sent.erase(sent.begin());
    // The list is replaced after the loop, because the loop iterates over the array it replaces.
    devices = std::move(kept);
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_push.json"), file));
    co_return json { { "outcomes", std::move(outcomes) } };
}

asio::awaitable<Result<json>> push_presence(CallContext&, rpc::Params const& p)
{
    // Both parameters are checked and then dropped; a valid call gets an empty object.
    GW_CO_TRY(state::short_string(p, "session_id", 512));
    GW_CO_TRY(p.boolean("foreground"));
    co_return json::object();
}

asio::awaitable<Result<json>> slack_status(CallContext& ctx, rpc::Params const&)
{
    auto const file = state::read_object(file_of(ctx, "standin_slack.json"));
    // The answer tells whether a token is stored, not the token itself. Team and machine are added
    // when there is one.
    bool const configured = file.contains("bot_token") && file["bot_token"].is_string();
    json status { { "configured", configured } };
    if (configured) {
        status["team"] = state::get(file, "team", json(nullptr));
        status["machine"] = state::get(file, "machine", json(nullptr));
    }
    co_return status;
}

asio::awaitable<Result<json>> gateway_update(CallContext& ctx, rpc::Params const& p)
{
    auto target = GW_CO_TRY(state::short_string(p, "version", 64));
    if (!valid_version(target))
        co_return std::unexpected(state::invalid("version", "must be a version such as 1.2.3"));
    bool const when_idle = GW_CO_TRY(p.optional_boolean("when_idle")).value_or(false);
    if (target == version())
        co_return json { { "state", "current" } };
    std::lock_guard files(state::files_lock());
    auto const artifact = ctx.hub.data_dir() / "releases" / target / "gw";
    auto const log = ctx.hub.data_dir() / "logs" / "update.log";
    std::error_code ec;
    // For version 1.2.3 this looks for releases/1.2.3/gw in the data folder, which must be a
    // regular file that this process may execute.
    if (!fs::is_regular_file(artifact, ec) || ::access(artifact.c_str(), X_OK) != 0) {
        auto const message = fmt::format("No release {} is available to this gateway: put its gw at {}, or send the app's own gw to this machine.",
            target, artifact.string());
        // The failure is recorded as well as answered, so a later gateway_update_status shows the
        // same message. The caller gets a normal result with the state "unavailable", not an RPC
        // error.
        GW_CO_TRY(state::write_object(file_of(ctx, "standin_update.json"),
            json { { "state", "failed" }, { "target_version", target }, { "message", message }, { "log_tail", json::array() }, { "at_ms", state::now_ms() } }));
        co_return json { { "state", "unavailable" }, { "message", message } };
    }
    // With no chat running, `when_idle` makes no difference and the update starts at once.
    if (when_idle && chats_running(ctx.hub)) {
        GW_CO_TRY(state::write_object(file_of(ctx, "standin_update.json"), running_status(target, true)));
        asio::co_spawn(ctx.executor, replace_when_idle(ctx.hub, target, artifact, log), asio::detached);
        co_return json { { "state", "started" } };
    }
    // The record is written before the process starts, so the target is on file when the
    // replacement daemon is asked for the status.
    GW_CO_TRY(state::write_object(file_of(ctx, "standin_update.json"), running_status(target, false)));
    if (!start_replacement(artifact, ctx.hub.data_dir(), log))
        co_return std::unexpected(rpc::Error { rpc::code::internal_error, "couldn't start gw self-update" });
    co_return json { { "state", "started" } };
}

asio::awaitable<Result<json>> gateway_update_status(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    auto file = state::read_object(file_of(ctx, "standin_update.json"));
    if (!file.contains("state"))
        co_return json { { "state", "idle" }, { "target_version", nullptr }, { "message", nullptr }, { "log_tail", json::array() } };
    auto const log = ctx.hub.data_dir() / "logs" / "update.log";
    if (file["state"] == "running") {
        // The daemon that answers is the update's outcome: it runs the target, or the update failed.
        auto const started = state::get(file, "at_ms", std::uint64_t { 0 });
        // Checked ahead of the clock, so a daemon that came up late still counts as a success.
        // With at_ms at 1,000,000, an update that isn't waiting fails once the time passes
        // 1,120,000.
        if (state::get(file, "target_version", "") == version()) {
            file["state"] = "succeeded";
            file["message"] = fmt::format("gw {} is running", version());
        } else if (!state::get(file, "waiting", false) && state::now_ms() > started + kUpdateGiveUpMs) {
            file["state"] = "failed";
            file["message"] = fmt::format("gw {} didn't start; gw {} still answers", state::get(file, "target_version", ""), version());
        }
        file["log_tail"] = log_tail_of(log);
        // The verdict is stored together with the log's last lines, and later calls return it
        // without reading the log. A failed write can be ignored, since the next call reaches the
        // verdict again.
        if (file["state"] != "running")
            (void)state::write_object(file_of(ctx, "standin_update.json"), file);
    }
    // Taken out after the write, so they are missing from the answer but stay in the file.
    file.erase("at_ms");
    file.erase("waiting");
    co_return file;
}

} // namespace gw::machine

/*
 * Keeps one set of Slack settings as a JSON file, replaced whole by `slack_set` and deleted by
 * `slack_clear`. Both take the same process-wide mutex around their file work and find the file
 * through `slack_file`, so a set and a clear never interleave.
 */
#include "slack_methods.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "try.hpp"

namespace gw::slack {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace fs = std::filesystem;

std::mutex& file_lock()
{
    static std::mutex lock;
    return lock;
}

fs::path slack_file()
{
    char const* dir = std::getenv("GW_DATA_DIR");
    char const* home = std::getenv("HOME");
    // GW_DATA_DIR wins when set; otherwise the path is built under HOME, or under the working
    // directory without HOME.
    fs::path const base = dir != nullptr ? fs::path(dir) : fs::path(home != nullptr ? home : ".") / ".local/share/vozozor-gateway";
    return base / "standin_slack.json";
}

// The bot token is a secret: the file is made for the owner only, then renamed into place.
bool write_private(fs::path const& path, std::string const& text)
{
    auto const temporary = path.string() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure, so a truncated file is never renamed over the old settings.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // `close` stands left of `&&` so that the descriptor is released even after a failed write.
    written = ::close(fd) == 0 && written;
    std::error_code error;
    if (written)
        fs::rename(temporary, path, error);
    if (!written || error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

} // namespace

asio::awaitable<Result<json>> slack_set(CallContext&, rpc::Params const& params)
{
    auto bot_token = GW_CO_TRY(params.string("bot_token"));
    auto user_id = GW_CO_TRY(params.string("user_id"));
    auto team = GW_CO_TRY(params.string("team"));
    auto machine = GW_CO_TRY(params.nullable_string("machine"));
    json const state { { "bot_token", bot_token }, { "user_id", user_id }, { "team", team },
        { "machine", machine ? json(*machine) : json(nullptr) } };
    // The temporary name is fixed, so two unlocked writers would truncate each other's file.
    std::lock_guard lock(file_lock());
    if (!write_private(slack_file(), state.dump(2)))
        co_return std::unexpected(rpc::Error { -32000, "could not keep the Slack settings" });
    co_return json { { "configured", true } };
}

asio::awaitable<Result<json>> slack_clear(CallContext&, rpc::Params const&)
{
    std::lock_guard lock(file_lock());
    std::error_code ignored;
    fs::remove(slack_file(), ignored);
    co_return json { { "configured", false } };
}

} // namespace gw::slack

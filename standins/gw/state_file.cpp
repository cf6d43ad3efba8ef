/*
 * Reads and replaces small JSON files, and checks string parameters. Reading turns a failure into
 * an empty object, while writing reports it to the caller. Neither takes files_lock itself, so a
 * caller that reads, changes and writes back must hold it across all three steps, or another
 * call's change can be lost.
 */
#include "state_file.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "try.hpp"

namespace gw::state {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::mutex& files_lock()
{
    static std::mutex lock;
    return lock;
}

json read_object(fs::path const& path)
{
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    if (ec || size > kMaxFileBytes)
        return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = json::parse(text, nullptr, false);
    return value.is_object() ? value : json::object();
}

rpc::Result<void> write_object(fs::path const& path, json const& value)
{
    auto const failed = [&] {
        return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("couldn't write {}", path.string()) });
    };
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The temporary name is the same for each write of a path, so two writers at once would share
    // it; holding files_lock prevents that.
    auto const temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << value.dump(2, ' ', false, json::error_handler_t::replace);
        // Flushing before the check brings out errors, such as a full disk, that buffered output
        // would hide until the stream closes.
        out.flush();
        if (!out)
            return failed();
    }
    // Some of these files hold what a user would not show others (an MCP server's environment).
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(temporary, path, ec);
    if (ec)
        return failed();
    return {};
}

std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

json const& object_member(json const& object, std::string_view name)
{
    // A static object keeps the returned reference valid after the call; the other result refers
    // into `object`, which must outlive its use.
    static json const empty = json::object();
    if (!object.is_object())
        return empty;
    auto found = object.find(name);
    return found != object.end() && found->is_object() ? *found : empty;
}

rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

rpc::Result<std::string> short_string(rpc::Params const& params, std::string_view name, std::size_t max_bytes)
{
    auto value = GW_TRY(params.string(name));
    if (value.empty())
        return std::unexpected(invalid(name, "must not be empty"));
    if (value.size() > max_bytes)
        return std::unexpected(invalid(name, fmt::format("must be at most {} bytes", max_bytes)));
    return value;
}

} // namespace gw::state

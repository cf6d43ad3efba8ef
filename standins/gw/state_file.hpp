// Small JSON state files of the data directory (settings, skills, accounts, devices): read afresh
// by each call and replaced whole, so that a restart finds them and a test can script the daemon
// by writing one. A file that is missing, too large or not a JSON object reads as {}; a write goes
// to a temporary file first and is renamed over the old one, so a reader never sees half of it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw::state {

// The largest state file read; a larger one reads as {}.
inline constexpr std::size_t kMaxFileBytes = 4 << 20;

// Calls come from every connection's strand; each family reads and writes its files under this.
std::mutex& files_lock();

nlohmann::json read_object(std::filesystem::path const& path);
// Fails with an internal error naming the file when it cannot be written.
rpc::Result<void> write_object(std::filesystem::path const& path, nlohmann::json const& value);

// Milliseconds since the epoch.
std::uint64_t now_ms();

// The member `name` of `object` when it is an object (else an empty object), for reading.
nlohmann::json const& object_member(nlohmann::json const& object, std::string_view name);

// The member `key` of a file's object when it has the type of `fallback`, else `fallback`: a file
// someone edited by hand reads as if the odd member were absent, instead of failing the call.
template<class T>
T get(nlohmann::json const& object, std::string_view key, T fallback)
{
    if (!object.is_object())
        return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if constexpr (std::is_same_v<T, bool>)
        return it->is_boolean() ? it->template get<bool>() : fallback;
    else if constexpr (std::is_same_v<T, std::string>)
        return it->is_string() ? it->template get<std::string>() : fallback;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return it->is_number_unsigned() ? it->template get<std::uint64_t>() : fallback;
    else
        return fallback.is_null() || it->type() == fallback.type() ? *it : fallback;
}
inline std::string get(nlohmann::json const& object, std::string_view key, char const* fallback)
{
    return get<std::string>(object, key, std::string(fallback));
}

rpc::Error invalid(std::string_view name, std::string_view detail);
// A non-empty string parameter of at most `max_bytes`.
rpc::Result<std::string> short_string(rpc::Params const& params, std::string_view name, std::size_t max_bytes = 256);

} // namespace gw::state

/*
 * Turns store calls into command replies: each coroutine calls into the history store and hands
 * back JSON text, nothing, or an error string. The two reporting commands send their disk work
 * through rt::spawn_blocking and turn a thrown exception into error text. The two that delete hold
 * STORE from finding the folders until the removal ends, and count a folder that is already gone
 * as success.
 */
#include "history/commands.hpp"

#include "history/store.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace history {

namespace {

namespace fs = std::filesystem;

// The text of a blocking task that failed instead of answering.
std::string failure_text(std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "the history task failed";
    }
}

// The filesystem calls report errno values, so the number goes straight into an IoError and a
// failed removal reads like the store's other errors.
std::string removal_error(std::error_code const& ec)
{
    return platform::unix::IoError::from_os(ec.value()).to_string();
}

}

asio::awaitable<std::expected<lib::JsonText, std::string>> history_read(std::string host_id, std::string session_id)
{
    std::exception_ptr failure;
    // The starting "null" never reaches the page: the await either replaces it or throws, and then
    // `failure` is checked first.
    std::expected<std::string, IoError> copy = std::string("null");
    // (The job is made before the co_await: g++ 12 destroys a capturing lambda made inside one twice.)
    auto job = [host = std::move(host_id), session = std::move(session_id)] { return read_copy(host, session); };
    try {
        copy = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return std::unexpected(failure_text(failure));
    if (!copy)
        co_return std::unexpected(copy.error().to_string());
    co_return lib::JsonText { std::move(*copy) };
}

asio::awaitable<std::expected<lib::JsonText, std::string>> history_status()
{
    std::exception_ptr failure;
    Size size;
    try {
        size = co_await rt::spawn_blocking([] { return dir_size(root()); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return std::unexpected(failure_text(failure));
    nlohmann::ordered_json out { { "bytes", size.bytes }, { "chats", size.sessions }, { "enabled", enabled() } };
    co_return lib::JsonText { out.dump() };
}

asio::awaitable<std::expected<void, std::string>> history_set_enabled(bool on) { co_return set_enabled(on); }

asio::awaitable<std::expected<void, std::string>> history_forget(std::string host_id, std::string session_id)
{
    // An empty id names no chat; its folder would be the machine's whole history, or the store's.
    if (host_id.empty() || session_id.empty())
        co_return std::unexpected(std::string("history_forget needs a host id and a session id"));
    // Marked before the folder goes, so forgotten() already answers true once the copy is missing.
    // The mark stays even if the removal below fails.
    forget(host_id, session_id);
    // No co_await follows, so the thread that locks the mutex also unlocks it, as std::mutex
    // requires.
    std::scoped_lock lock(STORE);
    auto dir = existing_session_dir(host_id, session_id);
    if (!dir)
        co_return std::expected<void, std::string> {};
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        co_return std::unexpected(removal_error(ec));
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> history_clear()
{
    std::scoped_lock lock(STORE);
    std::error_code ec;
    fs::directory_iterator it(root(), ec);
    if (ec)
        co_return std::expected<void, std::string> {};
    // The machines' folders; files of the root, settings.json among them, stay.
    std::vector<fs::path> folders;
    // Folders are collected first and removed afterwards, so the directory does not change under
    // the iterator. is_directory follows links, hence the second test.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind))
            folders.push_back(it->path());
    }
    // The first failure ends the command; folders removed before it stay removed.
    for (auto const& folder : folders) {
        std::error_code removed;
        fs::remove_all(folder, removed);
        if (removed && removed != std::errc::no_such_file_or_directory)
            co_return std::unexpected(removal_error(removed));
    }
    co_return std::expected<void, std::string> {};
}

}

/*
 * Answers account and collaboration calls from two JSON state files. A method takes the lock,
 * reads its file whole and, if it changes something, writes it back whole before answering, so no
 * state stays in memory between calls. account_link_start opens a pending link and resets a poll
 * counter, which later account_status calls raise until the link is made. On the other file,
 * collab_set_link and collab_remove_link edit the links that collab_links lists. Parameters are
 * read before the lock is taken and the file is touched.
 */
#include "account_methods.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "try.hpp"

namespace gw::account {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace fs = std::filesystem;

// Calls come from every connection's strand; the files are read and written under this lock.
std::mutex& files_lock()
{
    static std::mutex lock;
    return lock;
}

// The environment is read at each call. Without GW_DATA_DIR and HOME the folder lies under the
// working directory.
fs::path data_dir()
{
    if (char const* dir = std::getenv("GW_DATA_DIR"); dir != nullptr)
        return dir;
    char const* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : ".") / ".local/share/vozozor-gateway";
}

// A missing or unreadable file, or one that is not a JSON object, reads as {}.
json read_state(fs::path const& path)
{
    std::ifstream in(path);
    if (!in)
        return json::object();
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off: broken text gives a discarded value, which is not an
    // object and so becomes {} below.
    auto value = json::parse(text.str(), nullptr, false);
    return value.is_object() ? value : json::object();
}

void write_state(fs::path const& path, json const& value)
{
    // The new text goes to a second file in the same folder and is then renamed over the old one,
    // so a test reading the state meanwhile sees the old or the new version and not half of one.
    auto const temporary = path.string() + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << value.dump(2);
    }
    std::error_code ignored;
    fs::rename(temporary, path, ignored);
}

fs::path account_file() { return data_dir() / "standin_account.json"; }
fs::path collab_file() { return data_dir() / "standin_collab.json"; }

// Three bytes become four characters of six bits each, with no padding at the end: "Man" gives
// "TWFu", "Ma" gives "TWE" and "M" gives "TQ". The casts to unsigned char keep bytes of 128 and
// above from turning negative and spilling into the other bits.
std::string encode_base64url(std::string const& bytes)
{
    static constexpr char const ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        auto const n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (bytes.size() - i == 1) {
        auto const n = static_cast<unsigned char>(bytes[i]) << 16;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        auto const n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
    }
    return out;
}

Result<std::string> required_string(rpc::Params const& params, std::string_view name)
{
    return params.string(name);
}

} // namespace

asio::awaitable<Result<json>> account_status(CallContext&, rpc::Params const&)
{
    // The method must not await while it holds this lock: a std::mutex has to be released by the
    // thread that took it, and a coroutine may resume on another.
    std::lock_guard lock(files_lock());
    auto state = read_state(account_file());
    auto status = state.value("status", json { { "linked", false } });
    bool const pending = status.contains("pending") && !status["pending"].is_null();
    // "end_with" is looked at first, so it wins when the file also has "confirm_after".
    if (pending && state.contains("end_with")) {
        status["pending"] = nullptr;
        status["last_error"] = state["end_with"];
    } else if (pending && state.contains("confirm_after") && state["confirm_after"].is_number_unsigned()) {
        auto const polls = state.value("polls", 0u) + 1;
        state["polls"] = polls;
        // With "confirm_after" 2 the first two polls count 1 and 2 and stay pending; the third
        // counts 3 and links.
        if (polls > state["confirm_after"].get<unsigned>()) {
            status["pending"] = nullptr;
            status["linked"] = true;
            status["users"] = json::array({ { { "id", state.value("link_user", std::string("user-1")) } } });
        }
    }
    // While the link is pending the status itself does not change, but the raised counter must
    // still be saved, hence the second condition. On an absent file the default status differs
    // from null, so the first call creates the file.
    if (state.value("status", json()) != status || state.contains("polls")) {
        state["status"] = status;
        write_state(account_file(), state);
    }
    co_return status;
}

asio::awaitable<Result<json>> account_link_start(CallContext&, rpc::Params const& params)
{
    auto label = GW_CO_TRY(params.optional_string("label"));
    std::lock_guard lock(files_lock());
    auto state = read_state(account_file());
    auto const code = state.value("user_code", std::string("WXYZ-2345"));
    auto status = state.value("status", json { { "linked", false } });
    status["pending"] = json { { "user_code", code } };
    state["status"] = status;
    // A second start counts its polls from zero again.
    state["polls"] = 0;
    if (!state.contains("labels") || !state["labels"].is_array())
        state["labels"] = json::array();
    // A call without a label is recorded as null, so the list keeps one entry for each start.
    state["labels"].push_back(label ? json(*label) : json(nullptr));
    write_state(account_file(), state);
    // The shape changes only the answer; the pending link has already been saved, even for "bad".
    // Other texts answer like "object".
    auto const shape = state.value("link_start", std::string("object"));
    if (shape == "array")
        co_return json::array({ code });
    if (shape == "bad")
        co_return json { { "code", code } };
    co_return json { { "user_code", code } };
}

asio::awaitable<Result<json>> collab_pairing(CallContext&, rpc::Params const&)
{
    std::lock_guard lock(files_lock());
    auto const state = read_state(collab_file());
    // The folder's name tells several daemons apart: for a data directory /tmp/a the defaults are
    // machine "machine-a", name "a" and token "secret-a".
    auto const name = data_dir().filename().string();
    auto const payload = json { { "id", std::string(64, '0') }, { "relays", json::array({ "http://127.0.0.1:1" }) },
        { "token", "secret-" + name } };
    auto const made = "kestranep2p1:" + encode_base64url(payload.dump());
    co_return json { { "machine", state.value("machine", "machine-" + name) },
        { "machine_name", state.value("machine_name", name) }, { "pairing", state.value("pairing", made) } };
}

asio::awaitable<Result<json>> collab_mint_token(CallContext&, rpc::Params const& params)
{
    auto machine = GW_CO_TRY(required_string(params, "machine"));
    // The name must be present but is not used for the token.
    GW_CO_TRY(required_string(params, "machine_name"));
    std::lock_guard lock(files_lock());
    auto state = read_state(collab_file());
    // The token depends only on the two names, so a test can predict it: machine "m1" in a folder
    // "b" gives "minted-for-m1-by-b", and minting again stores the same text.
    auto const token = "minted-for-" + machine + "-by-" + data_dir().filename().string();
    state["minted"][machine] = token;
    write_state(collab_file(), state);
    co_return json { { "token", token } };
}

asio::awaitable<Result<json>> collab_set_link(CallContext&, rpc::Params const& params)
{
    auto machine = GW_CO_TRY(required_string(params, "machine"));
    auto machine_name = GW_CO_TRY(required_string(params, "machine_name"));
    auto pairing = GW_CO_TRY(required_string(params, "pairing"));
    auto token = GW_CO_TRY(required_string(params, "token"));
    std::lock_guard lock(files_lock());
    auto state = read_state(collab_file());
    // Setting a link for a known machine replaces the old entry whole.
    state["links"][machine] = json { { "machine_name", machine_name }, { "pairing", pairing }, { "token", token } };
    write_state(collab_file(), state);
    co_return json { { "ok", true } };
}

asio::awaitable<Result<json>> collab_remove_link(CallContext&, rpc::Params const& params)
{
    auto machine = GW_CO_TRY(required_string(params, "machine"));
    std::lock_guard lock(files_lock());
    auto state = read_state(collab_file());
    // Without this check the lookup would add an empty "links" to the file. Removing an unknown
    // machine changes nothing and is still answered with ok.
    if (state.contains("links") && state["links"].is_object())
        state["links"].erase(machine);
    write_state(collab_file(), state);
    co_return json { { "ok", true } };
}

asio::awaitable<Result<json>> collab_links(CallContext&, rpc::Params const&)
{
    std::lock_guard lock(files_lock());
    auto const state = read_state(collab_file());
    json links = json::array();
    // `state` is const, and looking up an absent key in a const JSON object is undefined, so the
    // key is checked first.
    if (state.contains("links") && state["links"].is_object())
        for (auto const& [machine, link] : state["links"].items())
            // A link made through a minted token is scoped to it; only one handed the whole pairing
            // and no token (as older apps made them) is not. The stand-in dials nobody, so every
            // link counts as reachable.
            links.push_back({ { "machine", machine }, { "machine_name", link.value("machine_name", "") },
                { "scoped", !link.value("token", std::string {}).empty() }, { "reachable", true } });
    co_return json { { "links", links } };
}

} // namespace gw::account

// Linking a machine's gateway to the signed-in account: ask the gateway where it stands
// ("account.status"), have it start a link ("account.link_start"), approve its user code at the
// site, and poll until it confirms. Runs come from the page (`account_link_host`), from the connect
// commands (`spawn_auto_link`) and from the account's follow-up chain (`spawn_auto_link_all`); the
// automatic ones remember per user and host what ended for good and back off after a failure.
//
//   auto linked = co_await machines::link_host(services, "local", *bearer);
//   if (!linked) show(linked.error().message());
#pragma once

#include "account/account.hpp"
#include "gateway/error.hpp"
#include "gateway/manager.hpp"
#include "machines/account_machines.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {
class AppHandle;
}

namespace machines {

inline constexpr char const OUTDATED_TEXT[] = "This machine's gateway is too old to link to an account; update it first";
inline constexpr char const OWNED_ELSEWHERE[] = "This machine's gateway is linked to another account; choose Link if "
                                                "it should be in yours";
inline constexpr char const NOT_CONFIRMED[] = "The gateway did not confirm the link within 30 s; it will finish linking "
                                              "on its own if the site approved it";

// A run that did not end linked.
struct LinkError {
    struct Outdated { };
    struct NotPossible {
        std::string text;
    };
    struct Failed {
        std::string text;
    };
    std::variant<Outdated, NotPossible, Failed> kind;

    static LinkError outdated() { return {Outdated {}}; }
    static LinkError not_possible(std::string text) { return {NotPossible {std::move(text)}}; }
    static LinkError failed(std::string text) { return {Failed {std::move(text)}}; }
    bool is_outdated() const { return std::holds_alternative<Outdated>(kind); }
    std::string message() const;
};

enum class Linked {
    already, // linked to this user before anything was asked
    now,     // confirmed during this run
};

// A gateway's answer to "account.status".
struct GatewayAccount {
    bool linked = false;
    std::vector<std::string> users;
    std::optional<std::string> site_origin;
    std::optional<nlohmann::json> pending; // null reads as none
    std::optional<std::string> last_error;
};

// "linked" required; "users" objects (or one-element arrays) with a string "id"; the rest optional.
std::expected<GatewayAccount, std::string> read_gateway_account(nlohmann::json const& value);

// -32601 and an incompatible gateway: Outdated; another rpc error: its message; the rest: the text.
LinkError gateway_failure(gateway::GatewayError const& error);

asio::awaitable<std::expected<GatewayAccount, LinkError>> gateway_account(gateway::GatewayManager& gateways,
    std::string host_id);

// How long a run waits between status checks and in all after the approval, and how long an
// automatic attempt that failed waits before the next.
struct LinkTiming {
    std::chrono::milliseconds poll {1000};
    std::chrono::milliseconds confirm {30000};
    std::chrono::milliseconds retry_after {600000};
};

// Who asked for a run. A gateway hands over a user code that this session then approves at the
// site: only the user's own action may do that for a gateway another account owns, since the code
// could admit any device to the account.
enum class Asked {
    by_user,       // the page's link command
    automatically, // a connect or the account's follow-up chain
};

// With Asked::automatically a gateway that names another user ends the run as NotPossible
// (OWNED_ELSEWHERE) before anything is asked of it.
asio::awaitable<std::expected<Linked, LinkError>> link_host(account::AccountManager const& accounts,
    gateway::GatewayManager& gateways, std::string host_id, account::Bearer bearer, Asked asked,
    LinkTiming timing = {});

// Whether the user added the host on this computer: this computer's gateway, a machine paired
// with a pairing string stored here, or one installed over SSH from here. Blocks on small files.
bool added_here(Services const& services, std::string_view host_id);

// One automatic attempt, with the memory of earlier ones; ends at once while signed out, and for
// a host the user did not add on this computer.
asio::awaitable<void> auto_link(Services services, std::string host_id, LinkTiming timing = {});

// Any thread; returns at once. Starts one attempt while an account is signed in.
void spawn_auto_link(shell::AppHandle const& app, std::string host_id);
// Any thread; returns at once. Refreshes the list, then tries every running host that is not one
// of the account's own machines.
void spawn_auto_link_all(shell::AppHandle const& app);
asio::awaitable<void> auto_link_all(Services services, LinkTiming timing = {});

// The page's command, and its body on given services.
asio::awaitable<Reply> account_link_host(shell::AppHandle app, std::string host_id);
asio::awaitable<Reply> link_command(Services const& services, std::string host_id, LinkTiming timing = {});

}

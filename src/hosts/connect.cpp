/*
 * Connects the local gateway, the one host accepted here, and answers with the path of its socket.
 * host_connect() turns the app handle into an event sink and two follow-up callbacks;
 * connect_local() checks the id, hands the target to the manager and then runs the callbacks in
 * order.
 */
#include "hosts/connect.hpp"

#include "account/account.hpp"
#include "events/gw_events.hpp"
#include "hosts/host_id.hpp"
#include "machines/link.hpp"
#include "platform/unix/unix.hpp"
#include "shell/shell.hpp"

namespace hosts {

asio::awaitable<std::expected<std::string, nlohmann::json>> connect_local(gateway::GatewayManager& manager,
    std::string host_id, std::shared_ptr<gateway::EventSink> sink, LocalFollowUp const& follow_up)
{
    // The match is exact, and a refused id returns before the manager or a callback is touched.
    if (host_id != LOCAL_HOST_ID) {
        co_return std::unexpected(nlohmann::json {
            {"message", "unknown host `" + host_id
                    + "` \u2014 only this machine connects here; other machines connect by pairing string"},
            {"needs_interactive", false},
        });
    }
    co_await manager.connect(std::string(LOCAL_HOST_ID), gateway::ConnectTarget::local(), std::move(sink));
    if (follow_up.register_relay_endpoint)
        follow_up.register_relay_endpoint();
    if (follow_up.link_to_account)
        follow_up.link_to_account();
    co_return platform::unix::local_endpoint();
}

asio::awaitable<std::expected<std::string, nlohmann::json>> host_connect(shell::AppHandle const& app,
    gateway::GatewayManager& manager, std::string host_id)
{
    // The callbacks hold their own copy of `app`. `follow_up` stays in this coroutine's frame
    // until connect_local(), which takes it by reference, is done.
    LocalFollowUp const follow_up {
        .register_relay_endpoint = [app] { account::spawn_register_local_gateway(app); },
        .link_to_account = [app] { machines::spawn_auto_link(app, std::string(LOCAL_HOST_ID)); },
    };
    co_return co_await connect_local(manager, std::move(host_id), std::make_shared<events::ShellEventSink>(app),
        follow_up);
}

}

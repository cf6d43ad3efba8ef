#include "net_methods.hpp"

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "methods.hpp"
#include "try.hpp"

namespace gw::net {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::use_awaitable;
using json = nlohmann::json;

constexpr std::size_t kChunk = 64 * 1024;

std::shared_ptr<spdlog::logger> const& log()
{
    static auto const logger_ = logger("gw.net");
    return logger_;
}

// Copies `from` to `to` until `from` ends, then shuts down `to`'s writing side. False on an error.
template <class From, class To>
asio::awaitable<bool> copy(From& from, To& to)
{
    std::vector<char> buffer(kChunk);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        if (n > 0) {
            auto [wrote, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
            if (wrote)
                co_return false;
        }
        if (ec == asio::error::eof) {
            std::error_code ignored;
            to.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return true;
        }
        if (ec)
            co_return false;
    }
}

asio::awaitable<void> splice(std::shared_ptr<RawStream> client, std::shared_ptr<tcp::socket> target)
{
    using namespace asio::experimental::awaitable_operators;
    if (!client->leftover.empty()) {
        auto [ec, n] = co_await asio::async_write(*target, asio::buffer(client->leftover), as_tuple(use_awaitable));
        if (ec)
            co_return;
        client->leftover.clear();
    }
    auto up = [&]() -> asio::awaitable<void> {
        if (!co_await copy(client->socket, *target))
            throw std::system_error(asio::error::connection_reset);
    };
    auto down = [&]() -> asio::awaitable<void> {
        if (!co_await copy(*target, client->socket))
            throw std::system_error(asio::error::connection_reset);
    };
    try {
        co_await (up() && down());
    } catch (std::exception const& e) {
        log()->debug("forwarded connection ended: {}", e.what());
        std::error_code ignored;
        target->set_option(asio::socket_base::linger(true, 0), ignored);
    }
}

} // namespace

asio::awaitable<rpc::Result<json>> net_connect(CallContext& ctx, rpc::Params const& p)
{
    auto const port = GW_CO_TRY(p.count("port"));
    if (port == 0 || port > 65535)
        co_return std::unexpected(rpc::Error { rpc::code::invalid_params, "`port` must be between 1 and 65535" });
    auto target = std::make_shared<tcp::socket>(ctx.executor);
    std::vector<tcp::endpoint> const addresses {
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
        tcp::endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port)),
    };
    auto [ec, reached] = co_await asio::async_connect(*target, addresses, as_tuple(use_awaitable));
    if (ec)
        co_return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("connecting to port {}: {}", port, ec.message()) });
    std::error_code ignored;
    target->set_option(tcp::no_delay(true), ignored);
    auto executor = ctx.executor;
    ctx.take_stream([target, executor](RawStream raw) {
        auto client = std::make_shared<RawStream>(std::move(raw));
        asio::co_spawn(executor, splice(client, target), asio::detached);
    });
    log()->debug("net.connect to port {}", port);
    co_return json { { "connected", true }, { "port", port } };
}

} // namespace gw::net

#include "gateway/detail/conn.hpp"
#include "gateway/detail/reply.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::detail::Conn;
using gateway::detail::HostState;
using nlohmann::json;

class IdleReader final : public gateway::ByteReader {
public:
    void async_read_some(std::span<char>, gateway::IoHandler) override { }
    void cancel() override { }
    void close() override { }
};

class IdleWriter final : public gateway::ByteWriter {
public:
    void async_write_some(std::span<char const>, gateway::IoHandler) override { }
    void cancel() override { }
    void close() override { }
};

gateway::ActorCommand request(std::string method)
{
    auto [reply, answer] = gateway::detail::reply_channel(gateway::detail::Deadline(gateway::Timing {},
        std::make_shared<gateway::Activity>(), std::chrono::steady_clock::now(), std::chrono::milliseconds(0)));
    // The caller's end is kept, so that the request counts as wanted.
    static std::vector<gateway::detail::ReplyWait> kept;
    kept.push_back(std::move(answer));
    return gateway::RequestCommand { std::move(method), std::nullopt, std::chrono::steady_clock::now(), json::object(),
        std::move(reply) };
}

// The writer slot holds one line; a second one put in beside it would be written over the first.
// Every build checks it, also those with assertions compiled out.
TEST(ConnDeathTest, ASecondLineInTheWriterSlotStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HostState host;
            host.host_id = "local";
            host.sink = std::make_shared<gateway::testing::RecordingSink>();
            host.compat = std::make_shared<gateway::CompatSender>(rt::watch(gateway::CompatInfo {}).first);
            host.activity = std::make_shared<gateway::Activity>();
            Conn conn(host, std::make_unique<IdleReader>(), std::make_unique<IdleWriter>());
            conn.handle_request(request("first"));
            conn.handle_request(request("second"));
        },
        "one bounded writer slot");
}

}

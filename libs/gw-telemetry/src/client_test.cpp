/*
 * Runs the client against a small HTTP server in the same process and checks what arrives there.
 * Each test builds a Collector, points a Client at its address, captures events and calls flush()
 * before it looks at the received envelopes, because sending happens on another thread. The server
 * records a request before it answers, so a test can hold the answer back and still know that the
 * request came in. Declaring the collector before the client makes the client go first at the end
 * of a test, while the server still runs.
 */
#include "client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using gw_telemetry::Client;

struct Received {
    std::string auth;
    std::string type;
    std::string body;
};

// A stand-in for the crash-report service on 127.0.0.1: records each envelope; can be told to
// answer 429 or to hold its answers until released.
class Collector {
public:
    Collector()
    {
        m_server.Post(R"(/api/(\w+)/envelope/)", [this](httplib::Request const& req, httplib::Response& res) {
            // httplib calls this on its own threads, so the mutex guards the flags and the list
            // shared with the test.
            std::unique_lock lock(m_mutex);
            m_received.push_back({req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"), req.body});
            m_arrived.notify_all();
            // Waiting releases the mutex, so wait_for() and received() still work while an answer
            // is held.
            m_release.wait(lock, [&] { return !m_holding; });
            if (m_refuse_with_pause) {
                res.status = 429;
                res.set_header("Retry-After", "120");
                return;
            }
            res.set_content(R"({"id":"x"})", "application/json");
        });
        // Binding before the thread starts means the port is known as soon as the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() and the first request both need a server that is really running.
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~Collector()
    {
        // A handler still waiting for its release would keep the server from finishing, and the
        // join below would hang.
        release();
        m_server.stop();
        m_thread.join();
    }

    // The client turns the trailing 42 into the path /api/42/envelope/, which the route above
    // accepts.
    std::string dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(m_port) + "/42"; }

    void hold()
    {
        std::scoped_lock lock(m_mutex);
        m_holding = true;
    }
    void release()
    {
        {
            std::scoped_lock lock(m_mutex);
            m_holding = false;
        }
        m_release.notify_all();
    }
    void refuse_with_pause()
    {
        std::scoped_lock lock(m_mutex);
        m_refuse_with_pause = true;
    }
    // Counts all envelopes since the start, not just new ones; false when the limit passes first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, limit, [&] { return m_received.size() >= count; });
    }
    std::vector<Received> received()
    {
        std::scoped_lock lock(m_mutex);
        return m_received;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::condition_variable m_release;
    bool m_holding = false;
    bool m_refuse_with_pause = false;
    std::vector<Received> m_received;
};

struct Envelope {
    json header;
    json item;
    std::string payload;
};

// Cuts the body at its first two line breaks, which must be there. The closing line break is
// dropped so that the payload's size can be compared with the item's "length".
Envelope split(std::string const& body)
{
    auto first = body.find('\n');
    auto second = body.find('\n', first + 1);
    Envelope e;
    e.header = json::parse(body.substr(0, first));
    e.item = json::parse(body.substr(first + 1, second - first - 1));
    e.payload = body.substr(second + 1);
    if (!e.payload.empty() && e.payload.back() == '\n')
        e.payload.pop_back();
    return e;
}

// Both hooks stay empty, so events go out unscrubbed unless a test sets one. The collector's port
// must be bound already, since it is part of the address.
Client::Options options_for(Collector const& collector)
{
    return {
        .dsn = *gw_telemetry::detail::Dsn::parse(collector.dsn()),
        .release = "cgrzmyyo-xfc@0.1.1",
        .environment = "production",
        .default_contexts = gw_telemetry::detail::default_contexts(),
    };
}

TEST(Client, PostsOneEnvelopePerEventToTheService)
{
    Collector collector;
    auto client = Client::create(options_for(collector));
    // Only a message and one context are given, so the other fields checked below must come from
    // the client.
    auto id = client->capture(json {{"message", "hello"}, {"contexts", {{"os", {{"name", "Mine"}}}}}});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    ASSERT_TRUE(client->flush(10s));
    auto got = collector.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].auth, "Sentry sentry_version=7, sentry_client=gw-telemetry/" + std::string(gw_telemetry::detail::CLIENT_VERSION)
            + ", sentry_key=pubkey");
    EXPECT_EQ(got[0].type, "application/x-sentry-envelope");

    auto envelope = split(got[0].body);
    EXPECT_EQ(envelope.header["event_id"], *id);
    EXPECT_TRUE(envelope.header["sent_at"].is_string());
    EXPECT_EQ(envelope.item, (json {{"type", "event"}, {"length", envelope.payload.size()}}));
    auto event = json::parse(envelope.payload);
    EXPECT_EQ(event["event_id"], *id);
    EXPECT_EQ(event["message"], "hello");
    EXPECT_EQ(event["release"], "cgrzmyyo-xfc@0.1.1");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["sdk"]["name"], "gw-telemetry");
    EXPECT_FALSE(event.contains("server_name"));
    // The event's own context stays; the client's fill the keys the event left free.
    EXPECT_EQ(event["contexts"]["os"], (json {{"name", "Mine"}}));
    EXPECT_EQ(event["contexts"]["device"]["type"], "device");
    EXPECT_TRUE(event["contexts"].contains(gw_telemetry::TOOLCHAIN_CONTEXT));
}

TEST(Client, TheSendingHookDecidesWhatLeaves)
{
    Collector collector;
    auto options = options_for(collector);
    // Without a drop the collector would hold two envelopes; without the rewrite it would show
    // "keep me".
    options.before_send = [](json event) -> std::optional<json> {
        if (event["message"] == "drop me")
            return std::nullopt;
        event["message"] = "changed";
        return event;
    };
    auto client = Client::create(std::move(options));
    EXPECT_EQ(client->capture(json {{"message", "drop me"}}), std::nullopt);
    EXPECT_TRUE(client->capture(json {{"message", "keep me"}}));
    ASSERT_TRUE(client->flush(10s));
    auto got = collector.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(split(got[0].body).payload)["message"], "changed");
}

TEST(Client, BreadcrumbsThatTheHookDropsNeverTravel)
{
    Collector collector;
    auto options = options_for(collector);
    options.before_breadcrumb = gw_telemetry::before_breadcrumb;
    auto client = Client::create(std::move(options));
    // The hook refuses it before it is stored, so the next event has no breadcrumbs to take along.
    client->add_breadcrumb(json {{"message", "opened /home/someone/x"}});
    ASSERT_TRUE(client->capture(json {{"message", "m"}}));
    ASSERT_TRUE(client->flush(10s));
    auto got = collector.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(json::parse(split(got[0].body).payload).contains("breadcrumbs"));
}

TEST(Client, TheQueueIsBounded)
{
    Collector collector;
    collector.hold();
    auto options = options_for(collector);
    options.queue_limit = 5;
    auto client = Client::create(std::move(options));
    // The first is taken by the sending thread and held by the service; five wait; the rest go.
    ASSERT_TRUE(client->capture(json {{"message", "0"}}));
    // Needed for an exact count: until the sending thread has taken "0", it fills one of the five
    // places, and "5" could be refused.
    ASSERT_TRUE(collector.wait_for(1, 10s));
    std::vector<std::string> accepted {"0"};
    for (int i = 1; i <= 9; ++i)
        if (client->capture(json {{"message", std::to_string(i)}}))
            accepted.push_back(std::to_string(i));
    // "1" to "5" fill the queue, and "6" to "9" get no id because nothing leaves it while the
    // answer is held.
    EXPECT_EQ(accepted, (std::vector<std::string> {"0", "1", "2", "3", "4", "5"}));
    collector.release();
    ASSERT_TRUE(client->flush(10s));
    std::vector<std::string> sent;
    for (auto const& r : collector.received())
        sent.push_back(json::parse(split(r.body).payload)["message"]);
    // Equal order matters as well: one thread sends from the front of the queue.
    EXPECT_EQ(sent, accepted);
}

TEST(Client, APauseAskedForByTheServiceDropsWhatFollows)
{
    Collector collector;
    collector.refuse_with_pause();
    auto client = Client::create(options_for(collector));
    ASSERT_TRUE(client->capture(json {{"message", "first"}}));
    ASSERT_TRUE(client->flush(10s));
    // capture() still returns an id, because the pause is checked only when the sending thread
    // picks the envelope up. The 120 s asked for far outlast the test.
    ASSERT_TRUE(client->capture(json {{"message", "second"}}));
    ASSERT_TRUE(client->flush(10s));
    EXPECT_EQ(collector.received().size(), 1u);
}

TEST(Client, AnUnreachableServiceLosesTheReportAndNothingElse)
{
    std::string dsn;
    {
        // The collector is gone at the end of this block, which leaves a well-formed address with
        // no server behind it.
        Collector gone;
        dsn = gone.dsn();
    }
    auto client = Client::create({.dsn = *gw_telemetry::detail::Dsn::parse(dsn), .send_timeout = 2s});
    ASSERT_TRUE(client->capture(json {{"message", "m"}}));
    // A failed post ends the sending just as a successful one does, so flush() reports an empty
    // queue.
    EXPECT_TRUE(client->flush(10s));
}

TEST(Envelope, TimesAreUtcWithMilliseconds)
{
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    EXPECT_EQ(gw_telemetry::detail::rfc3339(at), "2024-05-01T12:00:00.123Z");
    // The letter takes two bytes in UTF-8 and is written unescaped, so the payload has 9
    // characters but a length of 10. The library sorts object keys, which puts "length" before
    // "type".
    auto text = gw_telemetry::detail::envelope("abc", json {{"k", "\xC3\xA9"}}, at);
    EXPECT_EQ(text, "{\"event_id\":\"abc\",\"sent_at\":\"2024-05-01T12:00:00.123Z\"}\n{\"length\":10,\"type\":\"event\"}\n"
                    "{\"k\":\"\xC3\xA9\"}\n");
}

}

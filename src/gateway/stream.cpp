/*
 * Records when a connection last delivered bytes and whether they ended inside a line.
 * ActivityReader hands each read to its inner reader and stamps the shared Activity with what
 * arrived. An asynchronous read normally parks its buffer and handler in one reused record; one
 * that starts while the record is occupied carries its own. Stamps count from a single steady
 * instant, so they can be compared across connections.
 */
#include "gateway/stream.hpp"

#include "gateway/detail/parked_read.hpp"

namespace gateway {

std::chrono::steady_clock::time_point activity_epoch()
{
    static auto const epoch = std::chrono::steady_clock::now();
    return epoch;
}

std::uint64_t activity_now_ms()
{
    auto const epoch = activity_epoch();
    auto const now = std::chrono::steady_clock::now();
    // A negative difference would wrap to a huge stamp in the unsigned cast.
    if (now < epoch)
        return 1;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count()) + 1;
}

void Activity::stamp(std::span<char const> delivered)
{
    // back() on an empty span is undefined, and a read without bytes must leave the earlier stamp
    // standing.
    if (delivered.empty())
        return;
    last_read_ms.store(activity_now_ms(), std::memory_order_relaxed);
    mid_line.store(delivered.back() != '\n', std::memory_order_relaxed);
}

// A completed read stamps the reader's activity before its handler runs.
struct ActivityReader::Stamping {
    void operator()(Read& read, IoResult result) const
    {
        if (!result.error)
            read.activity->stamp(read.into.first(result.bytes));
    }
};

void ActivityReader::async_read_some(std::span<char> into, IoHandler done)
{
    if (m_read->done) {
        // A read still in flight (its completion not yet run) keeps the record; this one carries
        // its own handler.
        m_inner->async_read_some(into, [activity = m_activity, into, done = std::move(done)](IoResult result) mutable {
            if (!result.error)
                activity->stamp(into.first(result.bytes));
            done(result);
        });
        return;
    }
    m_read->into = into;
    m_read->done = std::move(done);
    m_inner->async_read_some(into, detail::ParkedCompletion(m_read, Stamping {}));
}

IoResult ActivityReader::read_now(std::span<char> into)
{
    auto const result = m_inner->read_now(into);
    // A would_block result is an error here, so polling an idle stream does not count as activity.
    if (!result.error)
        m_activity->stamp(into.first(result.bytes));
    return result;
}

}

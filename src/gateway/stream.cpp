#include "gateway/stream.hpp"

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
    if (now < epoch)
        return 1;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count()) + 1;
}

void Activity::stamp(std::span<char const> delivered)
{
    if (delivered.empty())
        return;
    last_read_ms.store(activity_now_ms(), std::memory_order_relaxed);
    mid_line.store(delivered.back() != '\n', std::memory_order_relaxed);
}

// The completion of a read whose handler waits in the reader's record: it stamps the record and
// hands on. Dropped without running (its context shut down), it drops the handler too, which may
// own what owns the record.
struct ActivityReader::Stamping {
    explicit Stamping(std::shared_ptr<Read> read)
        : read(std::move(read))
    {
    }
    Stamping(Stamping&&) noexcept = default;
    Stamping& operator=(Stamping&&) = delete;
    ~Stamping()
    {
        if (!read)
            return;
        auto keep = std::move(read);
        auto dropped = std::move(keep->done);
        keep->done = nullptr;
    }

    void operator()(IoResult result)
    {
        auto ran = std::move(read);
        if (!result.error)
            ran->activity->stamp(ran->into.first(result.bytes));
        // Taken out first: what it runs may start the next read, which parks its own handler there.
        auto finished = std::move(ran->done);
        ran->done = nullptr;
        finished(result);
    }

    std::shared_ptr<Read> read;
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
    m_inner->async_read_some(into, Stamping(m_read));
}

IoResult ActivityReader::read_now(std::span<char> into)
{
    auto const result = m_inner->read_now(into);
    if (!result.error)
        m_activity->stamp(into.first(result.bytes));
    return result;
}

}

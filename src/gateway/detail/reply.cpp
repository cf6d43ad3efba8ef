/*
 * Decides how a request ends: by an answer from the actor's ReplySender, by that sender going
 * away, or by its deadline. reply_channel builds the record both ends share; settle, under its
 * mutex, lets the first ending stand and wakes the parked caller, who reads the outcome with take.
 * Deadlines keeps the same records in a heap under one timer and passes over those already
 * settled.
 */
#include "gateway/detail/reply.hpp"

#include <algorithm>

namespace gateway {

ReplySender::ReplySender(std::shared_ptr<detail::ReplyState> state)
    : m_state(std::move(state))
{
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept
{
    if (this != &other) {
        drop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ReplySender::~ReplySender()
{
    drop();
}

bool ReplySender::send(RequestReply value)
{
    // The state leaves the member first, so a second send returns false and the destructor finds
    // nothing to drop. False also comes back when the request has already ended or its caller has
    // gone.
    if (!m_state)
        return false;
    auto state = std::move(m_state);
    return state->settle(detail::ReplyEnd::answered, std::move(value));
}

bool ReplySender::send_text(ResultText text)
{
    if (!m_state)
        return false;
    auto state = std::move(m_state);
    return state->settle(detail::ReplyEnd::answered, std::move(text));
}

bool ReplySender::is_closed() const
{
    if (!m_state)
        return true;
    std::scoped_lock lock(m_state->mutex);
    return m_state->caller_gone;
}

void ReplySender::drop()
{
    if (auto state = std::move(m_state))
        state->settle(detail::ReplyEnd::dropped);
}

}

namespace gateway::detail {

Deadline::Deadline(Timing const& timing, std::shared_ptr<Activity> activity, Clock::time_point start, std::chrono::milliseconds allowance)
    : m_activity(std::move(activity))
    , m_window(static_cast<std::uint64_t>(timing.activity_window.count()))
    , m_cap(start + timing.request_cap)
    , m_at(start + timing.request_base + allowance)
{
}

bool Deadline::missed(Clock::time_point now)
{
    if (now >= m_cap)
        return true;
    if (!m_activity->mid_line.load(std::memory_order_relaxed) || m_activity->last_read_ms.load(std::memory_order_relaxed) == 0)
        return true;
    if (since_last_read() >= m_window)
        return true;
    // The clock is read again here, so the age may by now exceed the window; the min keeps the
    // unsigned subtraction from wrapping. With a window of 5000 ms and a read 2000 ms ago, the
    // deadline moves to now plus 3000 ms, or to the cap if that is nearer.
    auto const left = std::chrono::milliseconds(static_cast<std::int64_t>(m_window - std::min(m_window, since_last_read())));
    m_at = std::max(now, std::min(now + left, m_cap));
    return false;
}

std::uint64_t Deadline::since_last_read() const
{
    auto const now_ms = activity_now_ms();
    auto const stamp = m_activity->last_read_ms.load(std::memory_order_relaxed);
    return now_ms > stamp ? now_ms - stamp : 0;
}

bool ReplyState::settle(ReplyEnd how, std::optional<ReplyValue> answer)
{
    std::move_only_function<void()> parked;
    {
        std::scoped_lock lock(mutex);
        if (end != ReplyEnd::none)
            return false;
        // Refused without recording an end; a drop or a time-out is still accepted after the
        // caller has gone.
        if (how == ReplyEnd::answered && caller_gone)
            return false;
        end = how;
        if (how == ReplyEnd::timed_out)
            caller_gone = true;
        value = std::move(answer);
        settled.store(true, std::memory_order_release);
        parked = std::exchange(resume, nullptr);
    }
    // The caller goes on, and anything it owned goes, outside the lock.
    if (parked)
        parked();
    return how == ReplyEnd::answered;
}

ReplyWait::~ReplyWait()
{
    if (!m_state)
        return;
    // Declared outside the locked block, so an answer nobody read is destroyed after the mutex is
    // released.
    std::optional<ReplyValue> unread;
    {
        std::scoped_lock lock(m_state->mutex);
        m_state->caller_gone = true;
        unread.swap(m_state->value);
    }
}

std::pair<ReplyEnd, std::optional<ReplyValue>> ReplyWait::take()
{
    std::scoped_lock lock(m_state->mutex);
    return { m_state->end, std::exchange(m_state->value, std::nullopt) };
}

std::pair<ReplySender, ReplyWait> reply_channel(Deadline deadline)
{
    auto state = std::make_shared<ReplyState>(std::move(deadline));
    return { ReplySender(state), ReplyWait(state) };
}

Deadlines::Deadlines(asio::any_io_executor strand)
    : m_strand(std::move(strand))
    , m_timer(m_strand)
{
}

void Deadlines::add(std::shared_ptr<ReplyState> state)
{
    if (state->settled.load(std::memory_order_acquire))
        return;
    // A sweep that leaves 100 entries sets the next at 200; one that leaves 10 sets it at 64.
    // Erasing breaks the heap order, hence the make_heap.
    if (m_heap.size() >= m_sweep_at) {
        std::erase_if(m_heap, [](Entry const& entry) { return entry.state->settled.load(std::memory_order_acquire); });
        std::make_heap(m_heap.begin(), m_heap.end(), later);
        m_sweep_at = std::max<std::size_t>(64, m_heap.size() * 2);
    }
    auto const at = state->deadline.at();
    m_heap.push_back(Entry { at, std::move(state) });
    std::push_heap(m_heap.begin(), m_heap.end(), later);
    if (!m_armed_at || at < *m_armed_at)
        arm();
}

void Deadlines::arm()
{
    // Requests that ended leave the top first: the timer waits only for one that has not.
    while (!m_heap.empty() && m_heap.front().state->settled.load(std::memory_order_acquire)) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        m_heap.pop_back();
    }
    if (m_heap.empty()) {
        if (m_armed_at)
            m_timer.cancel();
        m_armed_at.reset();
        return;
    }
    auto const at = m_heap.front().at;
    if (m_armed_at == at)
        return;
    m_armed_at = at;
    m_timer.expires_at(at);
    // The weak pointer keeps a pending wait from holding this object alive. Moving the expiry
    // cancels the old wait, but a completion already queued still arrives without an error;
    // comparing `at` with m_armed_at turns it away.
    m_timer.async_wait([weak = weak_from_this(), at](std::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->m_armed_at != at)
            return;
        // Cleared first, or arm() would take an equal time for a wait still running.
        self->m_armed_at.reset();
        self->on_timer();
    });
}

void Deadlines::on_timer()
{
    auto const now = Clock::now();
    std::vector<std::shared_ptr<ReplyState>> missed;
    while (!m_heap.empty() && m_heap.front().at <= now) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        auto entry = std::move(m_heap.back());
        m_heap.pop_back();
        if (entry.state->settled.load(std::memory_order_acquire))
            continue;
        if (entry.state->deadline.missed(now)) {
            missed.push_back(std::move(entry.state));
            continue;
        }
        entry.at = entry.state->deadline.at();
        m_heap.push_back(std::move(entry));
        std::push_heap(m_heap.begin(), m_heap.end(), later);
    }
    // The timer is set again before callers are woken and cancellation handlers run, so those find
    // heap and timer in order.
    arm();
    for (auto& state : missed) {
        state->settle(ReplyEnd::timed_out);
        // A request still waiting for room in the queue stops waiting; its command goes unqueued.
        if (state->stop_send)
            state->stop_send->emit(asio::cancellation_type::all);
    }
}

}

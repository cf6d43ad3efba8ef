// A request's way back to its caller: one shared record per request holds its answer, its parked
// caller and its deadline, so that a request costs one allocation for the three. The host's
// deadlines share one timer, on the actor's strand, set to the nearest of them; a request whose
// answer came is never looked at again until the timer passes it.
//
//   auto [reply, wait] = detail::reply_channel(Deadline(timing, activity, start, allowance));
//   commands.try_send(RequestCommand { method, page, start, params, std::move(reply) });
//   deadlines->add(wait.state());                       // on the actor's strand
//   co_await wait.settled(asio::use_awaitable);
//   auto [end, value] = wait.take();
#pragma once

#include "gateway/messages.hpp"
#include "gateway/stream.hpp"
#include "gateway/timing.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::detail {

// A request's deadline: it moves on while the connection is inside a line it read from less than
// the activity window ago, and never beyond the cap.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline(Timing const& timing, std::shared_ptr<Activity> activity, Clock::time_point start, std::chrono::milliseconds allowance);

    Clock::time_point at() const { return m_at; }

    // At the deadline: whether the request has missed it; when not, the deadline has moved on.
    bool missed(Clock::time_point now);

private:
    std::uint64_t since_last_read() const;

    std::shared_ptr<Activity> m_activity;
    std::uint64_t m_window;
    Clock::time_point m_cap;
    Clock::time_point m_at;
};

// How a request ended, as its caller learns it.
enum class ReplyEnd {
    none,      // not yet
    answered,  // the value is there
    dropped,   // the actor let go of the request without an answer
    timed_out, // the deadline passed first
};

// What the actor answered with.
using ReplyValue = std::variant<RequestReply, ResultText>;

struct ReplyState {
    explicit ReplyState(Deadline deadline)
        : deadline(std::move(deadline))
    {
    }

    std::mutex mutex;
    ReplyEnd end = ReplyEnd::none;
    // Set with `end`, for the deadline timer, which looks without the lock.
    std::atomic<bool> settled { false };
    bool caller_gone = false;
    std::optional<ReplyValue> value;
    // The caller, parked until the request ends.
    std::move_only_function<void()> resume;
    // On the actor's strand only.
    Deadline deadline;
    // A request that waits for room in the host's queue: the deadline stops the wait.
    std::shared_ptr<asio::cancellation_signal> stop_send;

    // Ends the request unless it has ended; the parked caller goes on. False when it had ended.
    bool settle(ReplyEnd how, std::optional<ReplyValue> answer = std::nullopt);
};

// The caller's end: waits for the request to end and takes what it ended with. Dropping it tells
// the actor that nobody waits any more.
class ReplyWait {
public:
    explicit ReplyWait(std::shared_ptr<ReplyState> state)
        : m_state(std::move(state))
    {
    }
    ReplyWait(ReplyWait&&) noexcept = default;
    ReplyWait& operator=(ReplyWait&&) = delete;
    ~ReplyWait();

    std::shared_ptr<ReplyState> const& state() const { return m_state; }

    // Completes once the request has ended (at once when it has); the caller resumes on its own
    // executor.
    template <class Token>
    auto settled(Token&& token)
    {
        return asio::async_initiate<Token, void()>(
            [](auto handler, std::shared_ptr<ReplyState> state) {
                std::unique_lock lock(state->mutex);
                if (state->end == ReplyEnd::none) {
                    state->resume = [handler = std::move(handler)]() mutable {
                        auto executor = asio::get_associated_executor(handler);
                        asio::post(executor, std::move(handler));
                    };
                    return;
                }
                lock.unlock();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            },
            token, m_state);
    }

    // Whether the request has ended. Any thread.
    bool ended() const { return m_state->settled.load(std::memory_order_acquire); }

    // How the request ended, and the answer when it was answered.
    std::pair<ReplyEnd, std::optional<ReplyValue>> take();

private:
    std::shared_ptr<ReplyState> m_state;
};

std::pair<ReplySender, ReplyWait> reply_channel(Deadline deadline);

// A host's request deadlines, under one timer on the actor's strand, set to the nearest of them.
// Every member runs on that strand.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
public:
    explicit Deadlines(asio::any_io_executor strand);
    Deadlines(Deadlines const&) = delete;
    Deadlines& operator=(Deadlines const&) = delete;

    asio::any_io_executor const& strand() const { return m_strand; }

    // Watches the request's deadline: when it passes first, the request ends as timed out.
    void add(std::shared_ptr<ReplyState> state);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point at;
        std::shared_ptr<ReplyState> state;
    };
    static bool later(Entry const& a, Entry const& b) { return a.at > b.at; }

    void arm();
    void on_timer();

    asio::any_io_executor m_strand;
    asio::steady_timer m_timer;
    // A heap, nearest first. Requests that ended leave their entry until the timer passes it or
    // the heap is swept, which happens when it has doubled since the last sweep.
    std::vector<Entry> m_heap;
    std::size_t m_sweep_at = 64;
    std::optional<Clock::time_point> m_armed_at;
};

}

// A host's connection actor: one task per host that dials the host's target, runs the handshake and
// the serve loop, and after a lost connection waits with a doubling backoff before it dials again.
// It follows new targets and redial requests, and reports every failed attempt to the page.
#pragma once

#include "gateway/detail/conn.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace gateway::detail {

// Everything an actor owns for its whole life.
struct ActorParts {
    HostState host;
    rt::WatchReceiver<ConnectTarget> targets;
    std::shared_ptr<rt::Notify> redial;
    rt::QueueReceiver<ActorCommand> commands;
};

// One connection attempt: dial, handshake, backlog, serve, and the in-flight requests failed. A
// `redial` signal before the handshake is done drops the dial and the handshake and starts them
// again at once, with the backoff back at its first step.
asio::awaitable<ActorLoopExit> connect_and_serve(HostState& host, ConnectTarget const& target,
    rt::QueueReceiver<ActorCommand>& commands, rt::Notify& redial);

// Completes when a target newer than the last one seen is published; never when the sender has gone.
asio::awaitable<void> target_changed(rt::WatchReceiver<ConnectTarget>& targets);

// The actor loop; gives the host's subscription store back when it ends.
asio::awaitable<SubscriptionStore> run_actor(ActorParts parts);

// How an actor's steps are kept from running at the same time.
enum class Serial {
    strand,     // on a strand of the executor, whose context may run on several threads
    one_thread, // on the executor itself, whose context runs on one thread only
};

// The handle of a running actor task.
class ActorTask {
public:
    // Starts `parts`'s actor on `executor`, in the way `serial` says.
    static ActorTask spawn(asio::any_io_executor const& executor, ActorParts parts, Serial serial = Serial::strand);

    // Whether the actor has ended, normally or not. Any thread.
    bool ended() const;
    // The subscription store of an actor that ended normally; nothing otherwise, or once taken.
    std::optional<SubscriptionStore> take_result();
    // Stops the actor at its next suspension point; it emits nothing more. Any thread.
    void abort();
    // Returns once the actor has ended (at once when it has).
    asio::awaitable<void> wait_ended() const;
    // The strand (or the one-thread executor) everything of the actor runs on.
    asio::any_io_executor const& strand() const { return m_strand; }

private:
    struct State {
        mutable std::mutex mutex;
        bool ended = false;
        std::optional<SubscriptionStore> result;
        rt::Notify ended_signal;
    };

    std::shared_ptr<State> m_state;
    std::shared_ptr<asio::cancellation_signal> m_signal;
    asio::any_io_executor m_strand;
};

}

#include "rt/runtime.hpp"

#include "logging/log.hpp"

#include <asio/executor_work_guard.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace rt {

namespace {

class Runtime {
public:
    Runtime()
        : m_thread_count(std::max(2u, std::thread::hardware_concurrency()))
        , m_io(static_cast<int>(m_thread_count))
        , m_guard(asio::make_work_guard(m_io))
    {
        for (unsigned i = 0; i < m_thread_count; ++i)
            m_threads.emplace_back([this] { run(); });
    }

    ~Runtime() { stop(); }

    void stop()
    {
        m_guard.reset();
        m_io.stop();
        for (auto& thread : m_threads) {
            if (!thread.joinable())
                continue;
            // The process may end from one of the run time's own threads.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
        m_blocking.stop();
        m_blocking.join();
    }

    // With every thread gone, the handlers still queued (suspended tasks among them) are destroyed
    // now rather than by the static destructors at exit.
    void drop_pending() { m_io.drop_pending(); }

    asio::io_context& io() { return m_io; }
    asio::thread_pool& blocking() { return m_blocking; }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "rt-worker");
        // A handler that throws is a bug; it is logged and the thread goes on serving the others.
        while (true) {
            try {
                m_io.run();
                return;
            } catch (std::exception const& error) {
                logging::target("rt")->error("handler failed: {}", error.what());
            } catch (...) {
                logging::target("rt")->error("handler failed with an unknown exception");
            }
        }
    }

    // The io_context's own shutdown, which destroys what is queued, reachable before its destructor.
    class Context : public asio::io_context {
    public:
        using asio::io_context::io_context;
        void drop_pending() { shutdown(); }
    };

    unsigned m_thread_count;
    Context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    asio::thread_pool m_blocking;
    std::vector<std::thread> m_threads;
};

std::atomic<bool> MADE {false};

Runtime& runtime()
{
    static Runtime instance;
    MADE.store(true);
    return instance;
}

}

asio::io_context& io_context()
{
    return runtime().io();
}

asio::any_io_executor executor()
{
    return runtime().io().get_executor();
}

asio::thread_pool& blocking_pool()
{
    return runtime().blocking();
}

void shutdown()
{
    if (!MADE.load())
        return;
    auto& instance = runtime();
    instance.stop();
    instance.drop_pending();
}

}

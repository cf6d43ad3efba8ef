// The run time the forwarder's tests give it: two threads, like a small pool, stopped and joined
// when the test ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

namespace gw_net::testing {

class Runtime {
public:
    Runtime()
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    ~Runtime()
    {
        m_work.reset();
        m_io.stop();
        for (auto& thread : m_threads)
            thread.join();
    }
    asio::any_io_executor executor() { return m_io.get_executor(); }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    std::vector<std::thread> m_threads;
};

} // namespace gw_net::testing

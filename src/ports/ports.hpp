// The port forwarder's state: the machines it may forward to and the forwarder, made on first use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace ports {

// Removes every open forward and signals each to stop, without waiting for their tasks.
class Forwarder {
public:
    virtual ~Forwarder() = default;
    virtual void close_all() = 0;
};

class PortForwards {
public:
    // The forwarder, or null when none was ever made (any thread).
    std::shared_ptr<Forwarder> forwarder() const
    {
        std::scoped_lock lock(m_mutex);
        return m_forwarder;
    }

    void set_forwarder(std::shared_ptr<Forwarder> forwarder)
    {
        std::scoped_lock lock(m_mutex);
        m_forwarder = std::move(forwarder);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Forwarder> m_forwarder;
};

}

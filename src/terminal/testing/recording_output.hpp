// Test helper: an output channel that records what a terminal sends to the page, and can be made
// to refuse (the page went away).
#pragma once

#include "terminal/terminal.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace terminal::testing {

class RecordingOutput final : public OutputChannel {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };

    bool send_bytes(std::string_view bytes) override
    {
        if (gone)
            return false;
        std::scoped_lock lock(m_mutex);
        m_messages.push_back({ true, std::string(bytes) });
        m_bytes += bytes;
        return true;
    }
    bool send_text(std::string json_text) override
    {
        if (gone)
            return false;
        std::scoped_lock lock(m_mutex);
        m_messages.push_back({ false, std::move(json_text) });
        return true;
    }

    std::vector<Message> messages() const
    {
        std::scoped_lock lock(m_mutex);
        return m_messages;
    }
    // The JSON texts, in order.
    std::vector<std::string> texts() const
    {
        std::scoped_lock lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& m : m_messages)
            if (!m.binary)
                out.push_back(m.data);
        return out;
    }
    // Every output byte, joined.
    std::string bytes() const
    {
        std::scoped_lock lock(m_mutex);
        return m_bytes;
    }

    std::atomic<bool> gone { false };

private:
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::string m_bytes;
};

}

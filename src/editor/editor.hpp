// The editor bridge's machines: the page's list of (host id, name) pairs, replaced whole and read
// as a copy. The open command and the SSH proxy read it from other threads than the one that
// replaces it, so the lock is held only for the copy or the replacement.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace editor {

struct EditorMachine {
    std::string host_id;
    std::string name;

    bool operator==(EditorMachine const&) const = default;
};

class EditorState {
public:
    std::vector<EditorMachine> machines() const
    {
        std::lock_guard lock(m_mutex);
        return m_machines;
    }

    void set_machines(std::vector<EditorMachine> machines)
    {
        std::lock_guard lock(m_mutex);
        m_machines = std::move(machines);
    }

    // The name of the first machine with exactly this host id.
    std::optional<std::string> name_of(std::string const& host_id) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& machine : m_machines)
            if (machine.host_id == host_id)
                return machine.name;
        return std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<EditorMachine> m_machines;
};

}

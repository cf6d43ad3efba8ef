// The shell's state registry: one shared object per type for the life of the process. Commands and
// tasks look objects up by type from any thread; looking up a type that was never registered is a
// programming error (`get`), so callers that may run early use `find`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace shell {

class Registry {
public:
    template<typename T>
    void manage(std::shared_ptr<T> object)
    {
        std::scoped_lock lock(m_mutex);
        // Objects are never replaced: the first registration of a type stands.
        m_objects.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
    }

    template<typename T>
    std::shared_ptr<T> find() const
    {
        std::scoped_lock lock(m_mutex);
        auto it = m_objects.find(std::type_index(typeid(T)));
        if (it == m_objects.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template<typename T>
    std::shared_ptr<T> get() const
    {
        auto object = find<T>();
        if (!object) {
            std::fprintf(stderr, "state object %s was looked up before it was registered\n", typeid(T).name());
            std::abort();
        }
        return object;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_objects;
};

}

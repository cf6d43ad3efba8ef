// For tests: sets environment variables for one test and puts the old values back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace platform::unix::testing {

// Two live objects that set the same name must end in reverse order, or the older value is lost.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv()
    {
        for (auto const& [name, value] : m_saved)
            apply(name, value);
    }

    void set(std::string const& name, std::optional<std::string> const& value)
    {
        // Only the first set of a name saves anything; saving again would record the test's own
        // value as the old one.
        if (!m_saved.contains(name)) {
            char const* old = std::getenv(name.c_str());
            // A variable that was unset is saved as nullopt, so the destructor unsets it again.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }

private:
    static void apply(std::string const& name, std::optional<std::string> const& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

}

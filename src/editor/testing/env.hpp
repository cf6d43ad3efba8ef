// Test helpers for the editor bridge: a temporary folder, an environment variable set for the
// length of a test, small file helpers, and fake programs that record how they were called.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <type_traits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace editor::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "editortest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Sets (or, with none, unsets) a variable and puts the old value back at the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(char const* name, std::optional<std::string> const& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A shell script at `path`, executable.
inline void write_program(fs::path const& path, std::string const& body)
{
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// A fake editor or opener: appends each of its arguments, one a line, to `calls` beside it, then
// runs `then` (an exit by default).
inline void write_recorder(fs::path const& path, std::string const& then = "exit 0\n")
{
    write_program(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"${0%/*}/" + path.filename().string()
            + ".calls\"\n" + then);
}

// An outcome as text, so that a failed comparison shows it: "ok", or the failure.
template <class E>
std::string shown(std::expected<void, E> const& outcome)
{
    if (outcome)
        return "ok";
    if constexpr (std::is_convertible_v<E, std::string>)
        return outcome.error();
    else
        return std::to_string(static_cast<int>(outcome.error().kind)) + ": " + outcome.error().message;
}

inline std::string calls_of(fs::path const& program)
{
    return read_file(program.parent_path() / (program.filename().string() + ".calls"));
}

inline mode_t mode_of(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

}

// What the fuzz targets share: the input as text, a check that stops the run with a message when a
// reader breaks a promise of its own, and a private scratch folder for the readers of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text_of(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

[[noreturn]] inline void broken(char const* what, std::string_view detail = {})
{
    std::fprintf(stderr, "broken promise: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define FUZZ_CHECK(condition, detail) \
    do {                              \
        if (!(condition))             \
            ::fuzz::broken(#condition, (detail)); \
    } while (false)

// A folder of this process under /tmp, made once and removed at exit.
inline std::filesystem::path const& scratch()
{
    static std::filesystem::path const folder = [] {
        char pattern[] = "/tmp/kest-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

inline void write_whole(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}

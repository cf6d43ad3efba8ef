// Test support for the methods that work on real git repositories: writing a file and running git
// in a folder, with a failure of either reported to the running test.
#pragma once

#include "review_methods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gw::testing {

inline void write(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream out(path);
    out << text;
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// Git's standard output; empty (and the test failed) when git could not run or refused.
inline std::string git(std::filesystem::path const& dir, std::vector<std::string> const& args)
{
    auto run = review::run_git(dir, args);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    if (!run)
        return {};
    EXPECT_EQ(run->status, 0) << run->err;
    return run->out;
}

} // namespace gw::testing

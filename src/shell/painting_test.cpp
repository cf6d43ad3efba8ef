/*
 * Tries the painting choice on throwaway folders filled with ordinary files, which can stand in
 * for devices because only their names are read.
 */
#include "shell/detail/painting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace shell {
namespace {

namespace fs = std::filesystem;

struct DriFolder {
    fs::path path;
    explicit DriFolder(std::vector<std::string> const& devices)
    {
        // The test's name keeps tests apart, but the rounds of one test share this path, so each
        // folder must be gone before the next is made. Clearing it first also removes what an
        // interrupted run left.
        path = fs::temp_directory_path() / ("kest-dri-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
        for (auto const& device : devices)
            std::ofstream(path / device).put('\0');
    }
    ~DriFolder() { fs::remove_all(path); }
};

TEST(WebPainting, CpuRasterOnlyWithoutARenderNodeAndWithoutTheUsersOwnChoice)
{
    struct Case {
        char const* label;
        char const* environment;
        std::vector<std::string> devices;
        bool cpu;
    };
    for (auto const& [label, environment, devices, cpu] : {
             // Both "0" and "1" give false, since any set value counts as the user's choice. The
             // "0" case has no devices, so only the environment check can produce that answer.
             Case { "no devices at all", nullptr, {}, true },
             Case { "a display card without a render node", nullptr, { "card0", "by-path" }, true },
             Case { "a render node", nullptr, { "card0", "renderD128" }, false },
             Case { "a second card's render node", nullptr, { "card1", "renderD129" }, false },
             Case { "the user asked for the GPU", "0", {}, false },
             Case { "the user asked for the CPU already", "1", { "renderD128" }, false },
         }) {
        SCOPED_TRACE(label);
        DriFolder dri(devices);
        EXPECT_EQ(wants_cpu_painting(environment, dri.path), cpu);
    }
}

TEST(WebPainting, AMissingDeviceFolderHasNoRenderNode)
{
    // The folder's absence is reported through an error code, so the answer is false and nothing
    // is thrown.
    EXPECT_FALSE(has_render_node("/nonexistent/kest/dri"));
    EXPECT_TRUE(wants_cpu_painting(nullptr, "/nonexistent/kest/dri"));
}

}
}

/*
 * Checks the admission parser on a text that mixes good, commented, blank and bad lines, and the
 * file loader on the two refusals that yield no list at all. The ids are generated afresh, so
 * expectations are built from their printed form.
 */
#include "admission.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using p2p::SecretKey;

TEST(Admission, ReadsOneIdPerLineAndReportsTheRest)
{
    auto a = SecretKey::generate().public_key();
    auto b = SecretKey::generate().public_key();
    std::string upper_b = b.to_string();
    for (auto& c : upper_b)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The second id appears in upper case and again on the last line, which has no newline; the
    // set must still hold two ids.
    auto text = "# the test's machines\n"
        + a.to_string() + "\r\n"
        + "   " + upper_b + "   # the same id as lower-case\n"
        + "\n"
        + "not-an-id\n"
        + a.to_string() + " " + b.to_string() + "\n"
        + b.to_string();

    auto admission = relay::parse_admission(text);
    EXPECT_EQ(admission.ids, (std::set { a, b }));
    ASSERT_EQ(admission.problems.size(), 2u);
    EXPECT_EQ(admission.problems[0], "line 5: a base32 text cannot be 9 characters long");
    // Two ids of 64 characters and the space between them make 129, and the line is judged as one
    // id.
    EXPECT_EQ(admission.problems[1], "line 6: a base32 text cannot be 129 characters long");
}

TEST(Admission, AFileTooLargeOrMissingIsRefusedWhole)
{
    auto directory = std::filesystem::temp_directory_path() / ("relay-admission-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto big = directory / "big";
    {
        std::ofstream out(big);
        // One byte over the limit is enough. The content is a single long comment, so the size
        // alone causes the refusal.
        out << std::string(relay::MAX_ADMISSION_FILE + 1, '#');
    }
    auto missing = directory / "missing";

    auto too_big = relay::load_admission(big);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), big.string() + " is larger than 4194304 bytes");
    auto absent = relay::load_admission(missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), "cannot read " + missing.string() + ": No such file or directory");
    std::filesystem::remove_all(directory);
}

}

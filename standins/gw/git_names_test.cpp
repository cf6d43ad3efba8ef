// The name rules as tables: what git refuses as a branch, what may not name a new folder.
#include <gtest/gtest.h>

#include "git_names.hpp"

namespace gw {
namespace {

// Each row holds a name and the exact message expected, or nullopt for a name that is taken;
// comparing the optionals checks both at once.
TEST(BranchNames, RefusesWhatGitRefusesAndTakesTheRest)
{
    struct Row {
        char const* name;
        std::optional<std::string> error;
    };
    // Some rows also fix the order of the checks. "a/.lock" breaks the rules on a leading dot and
    // on ".lock" and must report the dot; ".." also ends with a dot but must report "..".
    // "kest/HEAD" is taken because only the whole name is compared with HEAD.
    Row const rows[] {
        { "kest/fix-the-login-bug-1a2b", std::nullopt },
        { "feature", std::nullopt },
        { "a.b/c_d-e", std::nullopt },
        { "release/2.0", std::nullopt },
        { "x@y", std::nullopt },
        { "", "must not be empty" },
        { "-x", "must not begin with \"-\"" },
        { "--upload-pack=evil", "must not begin with \"-\"" },
        { "..", "must not contain \"..\"" },
        { "a/../b", "must not contain \"..\"" },
        { "a..b", "must not contain \"..\"" },
        { "@", "must not be \"@\"" },
        { "HEAD", "must not be \"HEAD\"" },
        { "kest/HEAD", std::nullopt },
        { "a@{1}", "must not contain \"@{\"" },
        { "a b", "must not contain \" \"" },
        { "a~1", "must not contain \"~\"" },
        { "a^", "must not contain \"^\"" },
        { "a:b", "must not contain \":\"" },
        { "a?", "must not contain \"?\"" },
        { "a*", "must not contain \"*\"" },
        { "a[b", "must not contain \"[\"" },
        { "a\\b", "must not contain \"\\\"" },
        { "a\tb", "must not contain control characters" },
        { "a\x7f", "must not contain control characters" },
        { "/a", "must not begin or end with \"/\"" },
        { "a/", "must not begin or end with \"/\"" },
        { "a//b", "must not contain \"//\"" },
        { "a.", "must not end with \".\"" },
        { ".a", "must not have a part that begins with \".\"" },
        { "a/.b", "must not have a part that begins with \".\"" },
        { "a.lock", "must not have a part that ends with \".lock\"" },
        { "a.lock/b", "must not have a part that ends with \".lock\"" },
        { "a/.lock", "must not have a part that begins with \".\"" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names::branch_name_error(row.name), row.error);
    }
    // The limit is inclusive: 255 bytes pass and 256 do not.
    EXPECT_EQ(names::branch_name_error(std::string(255, 'a')), std::nullopt);
    EXPECT_EQ(names::branch_name_error(std::string(256, 'a')), "must be at most 255 bytes");
    // The explicit length of 3 keeps the NUL inside the view; without it the view would end after
    // "a", which is a valid name.
    EXPECT_EQ(names::branch_name_error(std::string_view("a\0b", 3)), "must not contain control characters");
}

// Folder names follow looser rules than branch names: a space and a leading dot are both taken.
TEST(FolderNames, RefuseSlashesDotsAndNul)
{
    struct Row {
        // A std::string, unlike the pointer in the branch table, can hold the row with a NUL in
        // the middle.
        std::string name;
        std::optional<std::string> error;
    };
    // "../x" breaks two rules and must report the slash, which is checked first. "x.." shows that
    // two dots are refused anywhere in the name, not only alone.
    Row const rows[] {
        { "notes", std::nullopt },
        { "my project.v2", std::nullopt },
        { ".config", std::nullopt },
        { "", "must not be empty" },
        { "a/b", "must not contain \"/\"" },
        { "/etc", "must not contain \"/\"" },
        { "..", "must not contain \"..\"" },
        { "../x", "must not contain \"/\"" },
        { "x..", "must not contain \"..\"" },
        { ".", "must not be \".\"" },
        { std::string("a\0b", 3), "must not contain a NUL character" },
        { std::string(256, 'n'), "must be at most 255 bytes" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names::folder_name_error(row.name), row.error);
    }
}

} // namespace
} // namespace gw

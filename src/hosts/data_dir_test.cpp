#include "hosts/data_dir.hpp"

#include "platform/unix/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using platform::unix::testing::ScopedEnv;

// Plain functions, because the lookup is passed as a function pointer and a capturing lambda would
// not convert to one.
std::optional<fs::path> no_account_home() { return std::nullopt; }
std::optional<fs::path> account_home_acct() { return fs::path("/acct"); }

TEST(ClientDataDir, FromTheEnvironment)
{
    // Differs from "": an unset variable and an empty one are separate rows, though both lead to
    // the next choice.
    std::optional<std::string> const unset;
    struct Row {
        char const* name;
        std::optional<std::string> client_dir;
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::optional<fs::path> (*account)();
        std::string dir;
    };
    std::vector<Row> const rows = {
        { "set", "/tmp/x", "/data", "/home/u", account_home_acct, "/tmp/x" },
        { "set, taken unchanged", "rel/\xFF/", unset, "/home/u", no_account_home, "rel/\xFF/" },
        { "empty is ignored", "", unset, "/home/u", no_account_home, "/home/u/.local/share/vozozor-gateway-client" },
        { "home", unset, unset, "/home/u", no_account_home, "/home/u/.local/share/vozozor-gateway-client" },
        { "absolute XDG_DATA_HOME", unset, "/data", "/home/u", no_account_home, "/data/vozozor-gateway-client" },
        { "relative XDG_DATA_HOME is ignored", unset, "data", "/home/u", no_account_home,
            "/home/u/.local/share/vozozor-gateway-client" },
        { "empty XDG_DATA_HOME is ignored", unset, "", "/home/u", no_account_home,
            "/home/u/.local/share/vozozor-gateway-client" },
        { "XDG_DATA_HOME needs no home", unset, "/data", unset, no_account_home, "/data/vozozor-gateway-client" },
        { "no HOME: account entry", unset, unset, unset, account_home_acct,
            "/acct/.local/share/vozozor-gateway-client" },
        { "empty HOME: account entry", unset, unset, "", account_home_acct,
            "/acct/.local/share/vozozor-gateway-client" },
        { "no home at all", unset, unset, unset, no_account_home, "./vozozor-gateway-client" },
        { "empty HOME, no account home", unset, unset, "", no_account_home, "./vozozor-gateway-client" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env;
        env.set("GW_CLIENT_DATA_DIR", row.client_dir);
        env.set("XDG_DATA_HOME", row.xdg_data_home);
        env.set("HOME", row.home);
        // Compares the raw characters, so the final slash and the byte that is not valid UTF-8
        // must come through unchanged.
        EXPECT_EQ(hosts::detail::client_data_dir(row.account).native(), row.dir);
    }
}

TEST(ClientDataDir, ReadsTheEnvironmentOnEveryCall)
{
    ScopedEnv env;
    env.set("GW_CLIENT_DATA_DIR", "/first");
    EXPECT_EQ(hosts::client_data_dir(), fs::path("/first"));
    // A value remembered from the first call would still give "/first" here.
    env.set("GW_CLIENT_DATA_DIR", "/second");
    EXPECT_EQ(hosts::client_data_dir(), fs::path("/second"));
    env.set("GW_CLIENT_DATA_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", "/home/u");
    EXPECT_EQ(hosts::client_data_dir(), fs::path("/home/u/.local/share/vozozor-gateway-client"));
}

}

namespace {

class TempRoot {
public:
    TempRoot()
    {
        // mkdtemp replaces the X's in place, so it needs a writable buffer of its own.
        std::string pattern = (fs::temp_directory_path() / "data_dir_test.XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempRoot() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Includes the sticky bit, so a shared directory shows as 01777. A path that cannot be read gives
// 0, which matches no row.
unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

TEST(PrepareClientDataDir, MakesItPrivateOrSaysWhyNot)
{
    struct Row {
        char const* name;
        // Made before: nothing (""), a directory of that mode ("dir"), a file ("file").
        char const* before;
        // Not used when nothing is made beforehand.
        unsigned mode;
        char const* path; // below the temporary root
        std::string error; // "" for success; "{}" stands for the path
        unsigned after;    // the directory's mode afterwards
    };
    // The open modes differ in whom they let in: 0755 has bits for group and others, 0750 for the
    // group alone, and either is enough to be tightened.
    std::vector<Row> const rows = {
        {"missing, with a missing parent", "", 0, "a/b/client", "", 0700},
        {"missing, written with a final slash", "", 0, "c/client/", "", 0700},
        {"open to all is tightened", "dir", 0755, "client", "", 0700},
        {"group only is tightened", "dir", 0750, "client", "", 0700},
        {"private stays", "dir", 0700, "client", "", 0700},
        {"shared with the sticky bit stays", "dir", 01777, "client", "{} is a shared directory; its mode stays as it is",
            01777},
        {"a file is no directory", "file", 0644, "client", "{} is not a directory", 0644},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempRoot root;
        auto const dir = root.path() / row.path;
        // For "c/client/" this is "c/client", the form that appears in error messages and that the
        // mode is read from.
        auto const plain = fs::path(dir.string().ends_with('/') ? dir.parent_path() : dir);
        if (std::string_view(row.before) == "dir") {
            // The umask may take bits away on creation, so the chmod after it sets the exact mode
            // of the row.
            fs::create_directory(plain);
            ::chmod(plain.c_str(), row.mode);
        } else if (std::string_view(row.before) == "file") {
            std::ofstream(plain) << "x";
            ::chmod(plain.c_str(), row.mode);
        }
        auto prepared = hosts::prepare_client_data_dir(dir);
        if (row.error.empty()) {
            EXPECT_TRUE(prepared) << prepared.error();
        } else {
            ASSERT_FALSE(prepared);
            auto expected = row.error;
            // The temporary root has a new name on each run, so the path can be put into the
            // expected text only here.
            expected.replace(expected.find("{}"), 2, plain.string());
            EXPECT_EQ(prepared.error(), expected);
        }
        // Checked after refusals too: the shared directory must still be 01777 and the file 0644.
        EXPECT_EQ(mode_of(plain), row.after);
        // Parents that it made are private as well.
        if (std::string_view(row.before).empty())
            EXPECT_EQ(mode_of(plain.parent_path()), 0700u);
    }
}

TEST(PrepareClientDataDir, LeavesAnotherUsersDirectoryAsItIs)
{
    // Only root may give a directory away, so for other users the test is skipped and does not
    // fail.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    TempRoot root;
    auto const dir = root.path() / "client";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    // The owner now differs from the effective user, which is root here. Root could change the
    // mode all the same, so only the owner check keeps 0755 in place.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto prepared = hosts::prepare_client_data_dir(dir);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), dir.string() + " belongs to another user; its mode stays as it is");
    EXPECT_EQ(mode_of(dir), 0755u);
}

}

#include "hosts/data_dir.hpp"

#include "platform/unix/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using platform::unix::testing::ScopedEnv;

std::optional<fs::path> no_account_home() { return std::nullopt; }
std::optional<fs::path> account_home_acct() { return fs::path("/acct"); }

TEST(ClientDataDir, FromTheEnvironment)
{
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
        EXPECT_EQ(hosts::detail::client_data_dir(row.account).native(), row.dir);
    }
}

TEST(ClientDataDir, ReadsTheEnvironmentOnEveryCall)
{
    ScopedEnv env;
    env.set("GW_CLIENT_DATA_DIR", "/first");
    EXPECT_EQ(hosts::client_data_dir(), fs::path("/first"));
    env.set("GW_CLIENT_DATA_DIR", "/second");
    EXPECT_EQ(hosts::client_data_dir(), fs::path("/second"));
    env.set("GW_CLIENT_DATA_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", "/home/u");
    EXPECT_EQ(hosts::client_data_dir(), fs::path("/home/u/.local/share/vozozor-gateway-client"));
}

}

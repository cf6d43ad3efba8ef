#include "slack/slack.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/data_file.hpp"
#include "slack/testing/fake_slack.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

using slack::SavedToken;
using slack::SlackErrorCode;
using slack::TokenFile;
using slack::testing::FakeSlack;
using slack::testing::SlackScope;
namespace fs = std::filesystem;

constexpr char const WARNING[] = "slack.json failed to parse \u2014 treating as not connected";

SavedToken token(std::string value, std::string team = "T1")
{
    return SavedToken {std::move(value), "Ada", "Acme", "acme", std::move(team), "U1"};
}

void write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void fill_cache()
{
    std::lock_guard lock(slack::dm_cache::CACHE.lock);
    slack::dm_cache::CACHE.value = slack::dm_cache::Channel {"B", "U", "D1"};
}

bool cache_empty()
{
    std::lock_guard lock(slack::dm_cache::CACHE.lock);
    return !slack::dm_cache::CACHE.value.has_value();
}

std::string const USER = R"({"token":"xoxp-1","name":"Ada","team_name":"Acme","team_domain":"acme","team_id":"T1","user_id":"U1"})";

TEST(SlackStore, LoadsTheFileOrNothing)
{
    FakeSlack server;
    SlackScope scope(server);
    struct Row {
        char const* name;
        std::optional<std::string> text; // none: no file
        bool has_user;
        bool has_bot;
        bool warns;
    } const rows[] = {
        {"no file", std::nullopt, false, false, false},
        {"empty object", "{}", false, false, false},
        {"both null", R"({"user":null,"bot":null})", false, false, false},
        {"user only", "{\"user\":" + USER + "}", true, false, false},
        {"both, extra members", "{\"x\":1,\"user\":" + USER + ",\"bot\":" + USER + "}", true, true, false},
        {"surrounding white space", "\n  {\"bot\":" + USER + "}  \n", false, true, false},
        {"white space only", "   \n", false, false, true},
        {"token member only", R"({"user":{"token":"xoxp-1"}})", false, false, true},
        {"member not a string", R"({"user":{"token":"xoxp-1","name":1,"team_name":"","team_domain":"","team_id":"T","user_id":"U"}})",
            false, false, true},
        {"user not an object", R"({"user":"xoxp-1"})", false, false, true},
        {"duplicate member", "{\"user\":" + USER + ",\"user\":null}", false, false, true},
        {"array", "[]", false, false, true},
        {"not JSON", "xoxp-secret-garbage", false, false, true},
    };
    for (auto const& row : rows) {
        auto const path = scope.data_dir() / "slack.json";
        fs::remove(path);
        if (row.text)
            write(path, *row.text);
        gateway::testing::LogCapture log("slack");
        auto const file = slack::load_file();
        EXPECT_EQ(file.user.has_value(), row.has_user) << row.name;
        EXPECT_EQ(file.bot.has_value(), row.has_bot) << row.name;
        auto const warnings = log.matching(WARNING);
        EXPECT_EQ(warnings.size(), row.warns ? 1u : 0u) << row.name;
        for (auto const& line : log.lines())
            EXPECT_EQ(line.find("xoxp"), std::string::npos) << row.name << ": " << line;
        if (row.warns && !warnings.empty())
            EXPECT_NE(warnings[0].find("path=" + path.string()), std::string::npos) << warnings[0];
    }
    auto const loaded = [&] {
        write(scope.data_dir() / "slack.json", "{\"user\":" + USER + "}");
        return slack::load_file();
    }();
    ASSERT_TRUE(loaded.user);
    EXPECT_EQ(*loaded.user, (SavedToken {"xoxp-1", "Ada", "Acme", "acme", "T1", "U1"}));
}

TEST(SlackStore, AReadErrorIsNotDamage)
{
    FakeSlack server;
    SlackScope scope(server);
    write(scope.data_dir() / "slack.json", "{\"user\":" + USER + "}");
    gateway::testing::LogCapture log("slack");
    hosts::fail_next_read_for_testing(EIO);
    auto const file = slack::load_file();
    EXPECT_FALSE(file.user);
    EXPECT_TRUE(log.lines().empty());
    // The file is untouched and reads again once the disk does.
    EXPECT_TRUE(slack::load_file().user);

    // A folder in the file's place is unreadable, not damaged.
    fs::remove(scope.data_dir() / "slack.json");
    fs::create_directory(scope.data_dir() / "slack.json");
    EXPECT_FALSE(slack::load_file().user);
    EXPECT_TRUE(log.matching(WARNING).empty());
}

TEST(SlackStore, SavesPrivatelyInItsFixedShape)
{
    FakeSlack server;
    SlackScope scope(server);
    auto const path = scope.data_dir() / "slack.json";
    fill_cache();
    ASSERT_TRUE(slack::save_file(TokenFile {token("xoxp-1"), std::nullopt}));
    EXPECT_TRUE(cache_empty());
    EXPECT_EQ(read(path), "{\n"
                          "  \"user\": {\n"
                          "    \"token\": \"xoxp-1\",\n"
                          "    \"name\": \"Ada\",\n"
                          "    \"team_name\": \"Acme\",\n"
                          "    \"team_domain\": \"acme\",\n"
                          "    \"team_id\": \"T1\",\n"
                          "    \"user_id\": \"U1\"\n"
                          "  },\n"
                          "  \"bot\": null\n"
                          "}");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(slack::load_file(), (TokenFile {token("xoxp-1"), std::nullopt}));

    // Neither token: the file goes; again when it is already gone.
    fill_cache();
    ASSERT_TRUE(slack::save_file(TokenFile {}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(cache_empty());
    EXPECT_TRUE(slack::save_file(TokenFile {}));
}

TEST(SlackStore, AFailedSaveIsReportedAndStillForgetsTheChannel)
{
    FakeSlack server;
    SlackScope scope(server);
    // The data directory cannot be made beneath a plain file.
    write(scope.data_dir() / "blocker", "x");
    platform::unix::testing::ScopedEnv env;
    env.set("GW_CLIENT_DATA_DIR", (scope.data_dir() / "blocker" / "client").string());
    fill_cache();
    auto const saved = slack::save_file(TokenFile {token("xoxp-2"), std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, SlackErrorCode::other);
    EXPECT_TRUE(saved.error().message.starts_with("Couldn't save the Slack tokens on this device: "));
    EXPECT_TRUE(cache_empty());
}

TEST(SlackStore, AFailedSaveKeepsTheOldFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder";
    FakeSlack server;
    SlackScope scope(server);
    auto const path = scope.data_dir() / "slack.json";
    ASSERT_TRUE(slack::save_file(TokenFile {token("xoxp-1"), std::nullopt}));
    fs::permissions(scope.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    fill_cache();
    auto const saved = slack::save_file(TokenFile {token("xoxp-2"), token("xoxb-2")});
    fs::permissions(scope.data_dir(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, SlackErrorCode::other);
    EXPECT_TRUE(saved.error().message.starts_with("Couldn't save the Slack tokens on this device: "));
    EXPECT_EQ(saved.error().message.find("xox"), std::string::npos);
    EXPECT_TRUE(cache_empty());
    EXPECT_EQ(slack::load_file().user->token, "xoxp-1");
}

TEST(SlackStore, AFailedRemovalIsReported)
{
    FakeSlack server;
    SlackScope scope(server);
    // A non-empty folder in the file's place cannot be removed as a file.
    fs::create_directories(scope.data_dir() / "slack.json" / "inside");
    fill_cache();
    auto const saved = slack::save_file(TokenFile {});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("Couldn't save the Slack tokens on this device: "));
    EXPECT_TRUE(cache_empty());
}

}

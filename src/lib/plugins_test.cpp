#include "lib/plugins.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PluginsTest, TheProgramsSevenComeFirstInTheirOrderThenTheCorePlugins)
{
    std::vector<std::string_view> names;
    auto plugins = plugins::all();
    for (auto const& plugin : plugins)
        names.push_back(plugin->name());
    EXPECT_EQ(names, (std::vector<std::string_view> {"notification", "updater", "process", "opener", "kest-push",
                         "kest-insets", "preview-pick", "app", "event", "image", "menu", "path", "resources", "tray",
                         "webview", "window"}));
}

TEST(PluginsTest, PluginsNotBuiltYetRefuseWithASentence)
{
    auto plugins = plugins::all();
    auto find = [&](std::string_view name) -> shell::Plugin& {
        for (auto& plugin : plugins)
            if (plugin->name() == name)
                return *plugin;
        throw std::logic_error("no plugin " + std::string(name));
    };
    struct Row {
        char const* plugin;
        char const* command;
        std::string reply;
    };
    Row const rows[] = {
        {"updater", "check", "updater not available"},
        {"updater", "download_and_install", "updater not available"},
        {"kest-insets", "insets", "This is not available in this build yet."},
        {"kest-insets", "close_browser", "This is not available in this build yet."},
        {"window", "inner_size", "This is not supported on this system."},
        {"menu", "popup", "This is not supported on this system."},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.plugin) + "|" + row.command);
        std::pair<int, std::string> reply;
        shell::Call call {.reply = shell::Reply::capture([&](int status, std::string body) { reply = {status, body}; })};
        EXPECT_TRUE(find(row.plugin).handle(row.command, std::move(call)));
        EXPECT_EQ(reply, (std::pair(400, nlohmann::json(row.reply).dump())));
    }
    // A command such a plugin does not have is left to the shell's "not found".
    shell::Call call {.reply = shell::Reply::capture([](int, std::string) { })};
    EXPECT_FALSE(find("updater").handle("uninstall", std::move(call)));
}

TEST(PluginsTest, TheResourcesPluginReleasesTheUpdatersHandles)
{
    auto plugins = plugins::all();
    shell::Plugin* resources = nullptr;
    for (auto& plugin : plugins)
        if (plugin->name() == "resources")
            resources = plugin.get();
    ASSERT_NE(resources, nullptr);
    std::pair<int, std::string> reply;
    shell::Call call {.payload = nlohmann::json {{"rid", 5}},
        .reply = shell::Reply::capture([&](int status, std::string body) { reply = {status, body}; })};
    EXPECT_TRUE(resources->handle("close", std::move(call)));
    // No update was offered, so there is nothing under that id; the answer is not the refusal.
    EXPECT_EQ(reply, (std::pair(400, nlohmann::json("There is no resource with the id 5.").dump())));
}

}

// Ready-made chats for a daemon that has not started yet: session files written into its data
// directory, in the form the hub itself keeps them, so that `gw serve` on that directory lists them
// at once. Benchmarks use it to give the app a full sidebar and one very long transcript without
// running the scripted agent for hours.
//
//   gw::SeedPlan plan { .projects_root = home / "work" };
//   auto seeded = gw::seed_chats(data_dir, plan);   // before `gw serve --data-dir data_dir`
//   open(seeded->long_chat.id);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace gw {

struct SeedPlan {
    // Project folders are made below it, "project-01", "project-02", ...
    std::filesystem::path projects_root;
    // Chats in all, the long one included, and how many share one project.
    std::size_t chats = 50;
    std::size_t chats_per_project = 5;
    // Events of the long chat: whole turns (a prompt, a streamed answer, a command with its
    // output); the last answer takes the events that do not fill a turn. At least one turn.
    std::uint64_t long_chat_events = 100000;
    // Turns of every other chat.
    std::uint64_t short_chat_turns = 1;
};

struct SeededChat {
    std::string id;
    std::string title;
    std::filesystem::path project;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    // The text of the chat's first prompt, which tells a reader that the top has been reached.
    std::string first_prompt;
};

struct SeededChats {
    SeededChat long_chat;
    // Every chat, the long one first; the long one is also the newest.
    std::vector<SeededChat> chats;
};

// Writes the chats into `data_dir` (its `sessions/` made when missing) and their project folders.
// Chats already there are left alone unless an id is taken again ("seed-..."), which is replaced.
// Any thread; the daemon must not be running on `data_dir`.
[[nodiscard]] std::expected<SeededChats, std::string> seed_chats(std::filesystem::path const& data_dir, SeedPlan const& plan);

} // namespace gw

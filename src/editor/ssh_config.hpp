// The SSH configuration that lets code editors reach the user's machines: one managed file,
// ~/.ssh/kestrane_config, with a host alias "{name}.kest" per machine whose ProxyCommand runs the
// app's own gw against the proxy socket, and the one line "Include kestrane_config" at the top of
// the user's ~/.ssh/config that takes it in.
//
//   TRY(editor::ssh_config::install_include());
//   TRY(editor::ssh_config::write_machines(state.machines(), editor::proxy::socket_path()));
//
// Every function here blocks on the file system and may run on any thread. The rewrites of the
// files under ~/.ssh take turns (within the app, and with another copy of it through a lock on the
// folder), each through a temporary file of its own. The failures are the operating system's
// description of what went wrong, or one of the texts NO_HOME_DIRECTORY and NO_BUNDLED_GW.
#pragma once

#include "editor/editor.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace editor {

// "This machine" for "local"; else the name the page gave the host (whether or not it makes an
// alias), else the host id itself.
std::string display_name(EditorState const& state, std::string_view host_id);

namespace ssh_config {

inline constexpr char const INCLUDE_LINE[] = "Include kestrane_config";
inline constexpr char const HEADER_LINE[] = "# Managed by Kestrane. Rewritten when machines change; edits are lost.";
inline constexpr char const NO_HOME_DIRECTORY[] = "no home directory";
inline constexpr char const NO_BUNDLED_GW[] = "no bundled gw next to the app";

using Failure = std::string;

// Whether a machine's name makes a host alias: non-empty, only a-z, 0-9 and "-", not starting
// with "-". Names that do not are left out of the managed file, never repaired.
bool alias_name_ok(std::string_view name);

// Whether a host id may stand in a ProxyCommand line. Quoting keeps it one shell word, but a line
// break or another control character would end the configuration line and let the rest be read
// as directives of its own, so such ids get no block.
bool host_id_ok(std::string_view host_id);

// `word` as one word of the ProxyCommand line: as it is when it holds only letters, digits and
// "+,-./:@_", else in single quotes; then every "%" doubled, since ssh expands % tokens there.
std::string proxy_word(std::string_view word);

// The whole text of the managed file for these machines, in alias order, the first host id in
// byte order winning among machines of one name.
std::string render(std::span<EditorMachine const> machines, std::filesystem::path const& program,
    std::filesystem::path const& socket);

// The program the ProxyCommand runs: GW_SSH_PROXY_BIN when it is set and not empty, else the gw
// shipped next to the app.
std::expected<std::filesystem::path, Failure> proxy_program();

// Brings ~/.ssh/kestrane_config up to date for the machines, writing only when its text changes;
// does nothing at all while the Include line is not in force.
std::expected<void, Failure> write_machines(std::span<EditorMachine const> machines, std::filesystem::path const& socket);

// Whether ~/.ssh/config carries the Include line before its first Host or Match block. Any
// failure to read it counts as no.
bool include_present();

// Puts the Include line at the top of ~/.ssh/config (creating ~/.ssh and the file when missing;
// a link to a file not made yet gets that file), removing older Include lines of the managed
// file; the first rewrite of an existing file keeps a copy of it as ~/.ssh/config.kestrane-backup,
// which appears whole or not at all.
std::expected<void, Failure> install_include();

// `text` without its Include lines of the managed file; every other byte as it was.
std::string without_include(std::string_view text);

// Replaces the contents of the existing file at `path` (through any symbolic link to it), keeping
// its permission bits; readers see the old text or the new one, and a failure leaves no temporary
// file. Callers that read the file first hold the rewrite turn themselves (the functions above do).
std::expected<void, Failure> write_in_place(std::filesystem::path const& path, std::string_view text);

// Takes the Include line out of ~/.ssh/config and removes the managed file. The backup stays.
std::expected<void, Failure> uninstall();

// Removes the temporary files that rewrites of a process that was killed left in ~/.ssh (and
// beside the file ~/.ssh/config links to). Run once at start-up; never fails.
void remove_leftovers();

}

}

// The app's own updates: the manifest on the download host, the signed build it names for this
// platform, and that build put in place of the installed program and the `gw` beside it. The shell
// plugin "updater" (check, download, install, download_and_install) and the resource plugin that
// releases an update handle sit on top.
//
//   auto offer = TRY(updater::check(settings));                  // nothing: no newer version
//   auto build = TRY(updater::download(settings, **offer, {}));   // fetched, signature verified
//   TRY(updater::install(settings.program, build));               // both files, or neither
//
// Everything here blocks (network, files): call it on the blocking pool, never on the main thread.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

using namespace std::chrono_literals;

// Where the manifest lies on the download host.
inline constexpr char const MANIFEST_PATH[] = "/app/latest.json";
// The answer to every command of a build that cannot update itself (no usable key).
inline constexpr char const NOT_AVAILABLE[] = "updater not available";
// The sidecar's file name beside the program.
inline constexpr char const SIDECAR_NAME[] = "gw";
// The environment variable naming a PEM file of certificates the download host is trusted by,
// instead of the system's store (a private mirror, or a test's own host).
inline constexpr char const CA_FILE_VARIABLE[] = "KEST_DOWNLOAD_CA_FILE";

struct Settings {
    // Manifest addresses, tried in order until one answers.
    std::vector<std::string> endpoints;
    // The minisign public key: its whole key file in base64, or the key line alone.
    std::string pubkey;
    std::string current_version;
    // The manifest's word for this computer ("linux-x86_64").
    std::string platform;
    // The installed program; its `gw` lies beside it.
    std::filesystem::path program;
    // Certificates to trust instead of the system's store; empty uses the store.
    std::string ca_file;
    std::size_t max_manifest_bytes = 1 << 20;
    std::size_t max_download_bytes = std::size_t {512} << 20;
    std::size_t max_unpacked_bytes = std::size_t {1} << 30;
    std::chrono::milliseconds manifest_limit = 30s;
    std::chrono::milliseconds download_limit = 30min;
};

// "linux-" and the machine name as uname gives it ("linux-x86_64", "linux-aarch64").
std::string this_platform();

// The running program's file (without the mark the system adds once it has been replaced).
std::optional<std::filesystem::path> running_program();

// The settings the program runs with: the context's endpoints, key and version, this platform,
// the running program and the certificate file of `CA_FILE_VARIABLE`.
Settings settings_from(shell::Context const& context);

// The key line of a minisign public key given as its whole file in base64 (what the build
// setting holds) or as the key line itself; the error says why it is no key.
std::expected<std::string, std::string> public_key_line(std::string_view pubkey);

struct Version {
    unsigned long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // the dot-separated identifiers after "-"
};

// "MAJOR.MINOR.PATCH[-pre][+build]", with an optional leading "v".
std::expected<Version, std::string> parse_version(std::string_view text);

// Semantic version precedence: negative, zero or positive; build metadata is not compared.
int compare(Version const& a, Version const& b);

// Whether the manifest and the build may be fetched from `url`: https anywhere, http only to this
// computer (127.0.0.1, [::1], localhost). The error is a sentence.
std::expected<void, std::string> check_url(std::string_view url);

// What a manifest offers this computer.
struct Offer {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::string url;
    // The text of the build's minisign signature file.
    std::string signature;
};

// Reads a manifest: nothing when its version is not newer than `current_version`; an error when
// it does not read, or is newer and names no build for `platform`.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, std::string_view platform,
    std::string_view current_version);

// Fetches the manifest from the first endpoint that answers and reads it.
std::expected<std::optional<Offer>, std::string> check(Settings const& settings);

// The two files of a build.
struct Build {
    std::string version;
    std::string program;
    std::string gw;
};

// Told as the build arrives: bytes so far, and the length announced, if any.
using Progress = std::function<void(std::size_t received, std::optional<std::size_t> total)>;

// Fetches the offer's build within the settings' limits, verifies its signature against the key
// and unpacks it; nothing is written anywhere. The error is a sentence.
std::expected<Build, std::string> download(Settings const& settings, Offer const& offer, Progress progress);

// The program (named `program_name`) and `gw` out of a gzip-compressed tar archive, with at most
// `max_unpacked` bytes unpacked. Other members are passed over.
std::expected<Build, std::string> unpack(std::string_view archive, std::string_view program_name,
    std::size_t max_unpacked);

// Whether the user may replace `program` and its gw: the sentence that says why not, otherwise.
std::expected<void, std::string> may_install(std::filesystem::path const& program);

// Puts the build in place of `program` and the `gw` beside it as one step: either both are the
// new ones afterwards, or both are the old ones. A folder the user may not write to changes
// nothing and says so.
std::expected<void, std::string> install(std::filesystem::path const& program, Build const& build);

// The open update handles, shared by the updater plugin and the resource plugin that closes them.
class Handles;

// The "updater" plugin: with `settings`, or the program's own taken from the context at start.
// Without a usable key every command answers `NOT_AVAILABLE`.
std::unique_ptr<shell::Plugin> plugin(std::shared_ptr<Handles> handles);
std::unique_ptr<shell::Plugin> plugin(std::shared_ptr<Handles> handles, Settings settings);

// The "resources" plugin: `close` {rid} releases an update handle.
std::unique_ptr<shell::Plugin> resources_plugin(std::shared_ptr<Handles> handles);

std::shared_ptr<Handles> make_handles();

}

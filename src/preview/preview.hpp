// The preview: a web page served from this computer, shown in a second web view ("preview") laid
// over a rectangle of the main window; the element picker inside it; and captures of it as PNG.
//
//   auto url = preview::checked(" http://localhost:5173/ ", preview::own_origins(app));
//   co_await preview::preview_open(app, "http://localhost:5173/", {0, 40, 600, 400});
//   auto image = co_await preview::preview_capture(app);     // a PNG of at most 1600 px a side
//
// The preview web view is looked up by its label every time; nothing here holds it. Commands that
// touch it run on the main thread, or post their web-view work there from the run time.
#pragma once

#include "shell/shell.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// The web views the preview works with.
inline constexpr char const PREVIEW_LABEL[] = "preview";
inline constexpr char const MAIN_LABEL[] = "main";

// The longest side of a captured picture, and the margin around a picked element (CSS pixels).
inline constexpr uint32_t FIT_LIMIT = 1600;
inline constexpr double CROP_MARGIN = 16;
// The longest text of a picked element that reaches the page, in Unicode scalar values.
inline constexpr size_t PICK_TEXT_LIMIT = 500;

inline constexpr char const NOT_OPEN[] = "The preview isn't open";

// The preview's state shared by its commands (main thread) and the picker's result handler (run
// time): one pick request yields at most one result, by an atomic swap of `picking`.
class PreviewState {
public:
    std::atomic<bool> picking { false };
};

// A rectangle: logical pixels of the main window for placing the preview, CSS pixels of the
// preview's page for a picked element.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(Rect const&, Rect const&) = default;
};

// An address as the WHATWG URL parser leaves it: scheme and host lower-cased, IPv4 shorthand
// normalised, the default port dropped, dot segments of special schemes resolved.
struct Url {
    std::string scheme;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> host; // serialised; absent for addresses without an authority
    std::optional<uint16_t> port;    // absent when none was given or it is the scheme's default
    std::string path;                // "/..." for hierarchical addresses, the opaque rest otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialise() const;
    friend bool operator==(Url const&, Url const&) = default;
};

// Parses `text` as an absolute address; nothing when it does not parse.
std::optional<Url> parse_url(std::string_view text);

// The app's own origins: the development server address of the configuration, when it has one.
std::vector<Url> own_origins(shell::AppHandle const& app);
std::vector<Url> own_origins_from(std::string_view dev_url);

// The address rules.
bool allowed(Url const& url);
bool app_origin(Url const& url, std::vector<Url> const& own);
std::expected<Url, std::string> checked(std::string_view text, std::vector<Url> const& own);
bool may_navigate(Url const& url, std::vector<Url> const& own);
enum class NewWindow {
    load_in_preview,
    open_in_browser,
    ignore,
};
NewWindow new_window(Url const& url, std::vector<Url> const& own);

// A picture between the capture's steps: 8-bit RGBA, not premultiplied, rows without padding.
struct RgbaImage {
    std::string pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A PNG picture for the page.
struct Capture {
    std::string media_type = "image/png";
    std::string base64;
    uint32_t width = 0;
    uint32_t height = 0;
};
void to_json(nlohmann::json& out, Capture const& capture);

std::expected<RgbaImage, std::string> decode(std::string_view png);
std::expected<RgbaImage, std::string> crop_to(RgbaImage const& image, Rect const& rect, double viewport_width,
    double viewport_height);
RgbaImage fit(RgbaImage image, uint32_t limit);
// The PNG file itself (Sub filter on every row, fast deflate); `encode` wraps it as a `Capture`.
std::expected<std::string, std::string> encode_png(RgbaImage const& image);
std::expected<Capture, std::string> encode(RgbaImage const& image);

// The picker script's report.
struct Viewport {
    double width = 0;
    double height = 0;
};
struct Pick {
    std::string selector;
    std::string tag;
    std::string text;
    Rect rect;
    Viewport viewport;
};
// Reads the `pick` argument: a report or null; the argument error otherwise.
std::expected<std::optional<Pick>, std::string> read_pick(nlohmann::json const* value);

// The payload of "preview-pick".
struct PickEvent {
    bool cancelled = false;
    std::string selector;
    std::string tag;
    std::string text;
    std::optional<Capture> image;
    std::optional<std::string> error;
};
void to_json(nlohmann::json& out, PickEvent const& event);

// The first `limit` Unicode scalar values of `text` (text that is not UTF-8 has its bad bytes
// replaced first).
std::string cut_text(std::string_view text, size_t limit);

// The script put into every document of the preview's main frame.
std::string const& picker_script();

// Sends `event` to the main web view only; a failed emission is dropped.
void emit(shell::AppHandle const& app, std::string_view event, nlohmann::json const& payload);

// Commands of the main page.
asio::awaitable<std::expected<void, std::string>> preview_open(shell::AppHandle app, std::string url, Rect rect);
std::expected<void, std::string> preview_set_bounds(shell::AppHandle app, Rect rect);
std::expected<void, std::string> preview_close(shell::AppHandle app, std::shared_ptr<PreviewState> state);
std::expected<void, std::string> preview_navigate(shell::AppHandle app, std::string action);
std::expected<void, std::string> preview_pick(shell::AppHandle app, std::shared_ptr<PreviewState> state, bool on);
asio::awaitable<std::expected<Capture, std::string>> preview_capture(shell::AppHandle app);

// The picker's report, from the preview only: "not the preview" for any other caller.
asio::awaitable<std::expected<void, std::string>> picked(shell::AppHandle app, std::string caller,
    std::optional<Pick> pick);

// The in-app plugin "preview-pick" with its one command "picked".
std::unique_ptr<shell::Plugin> picker_plugin();

}

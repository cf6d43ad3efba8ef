// The records that command arguments carry, with their readers. They stand here until the
// subsystem that owns each one takes it into its own module.
#pragma once

#include "lib/args.hpp"
#include "platform/app_icon/app_icon.hpp"
#include "preview/preview.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace lib {

// A place in the main window, in its logical pixels: {"x", "y", "width", "height"}, numbers.
using Rect = preview::Rect;

// A machine the page offers to the port forwarder or the editor bridge: {"host_id", "name"}.
struct NetMachine {
    std::string host_id;
    std::string name;
    friend bool operator==(NetMachine const&, NetMachine const&) = default;
};

// {"title", "body", "sound"}; sound may be null or missing.
struct NotificationOptions {
    std::string title;
    std::string body;
    std::optional<std::string> sound;
    friend bool operator==(NotificationOptions const&, NotificationOptions const&) = default;
};

// Which of the Slack tokens a disconnect drops.
enum class TokenKind {
    user,
    bot,
};

inline constexpr std::array<std::pair<std::string_view, TokenKind>, 2> TOKEN_KIND_NAMES {{
    {"user", TokenKind::user},
    {"bot", TokenKind::bot},
}};

}

namespace lib::args {

template<>
struct Read<Rect> {
    static std::expected<Rect, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<NetMachine> {
    static std::expected<NetMachine, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<NotificationOptions> {
    static std::expected<NotificationOptions, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<TokenKind> {
    static std::expected<TokenKind, std::string> from(nlohmann::json const& value)
    {
        return read_enumeration<TokenKind>(value, TOKEN_KIND_NAMES);
    }
};

template<>
struct Read<platform::app_icon::AppIconState> {
    static std::expected<platform::app_icon::AppIconState, std::string> from(nlohmann::json const& value)
    {
        return read_enumeration<platform::app_icon::AppIconState>(value, platform::app_icon::STATE_NAMES);
    }
};

}

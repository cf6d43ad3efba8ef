// Voice input through the product's site: how much the account may still use, and one recording
// transcribed. The session token stays on this side; both requests go to the site the signed-in
// session belongs to, and the site's JSON answer reaches the page unchanged.
//
//   auto usage = co_await voice::usage(account);                  // the site's JSON, or a sentence
//   auto text = co_await voice::transcribe(account, wav_bytes);
#pragma once

#include "account/account.hpp"
#include "lib/commands.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace shell {
class AppHandle;
}

namespace voice {

inline constexpr char const SIGN_IN[] = "Sign in to use voice input";
inline constexpr char const NO_RECORDING[] = "The recording did not arrive";

// A transcription may take this long, in place of the site client's usual limit.
inline constexpr std::chrono::milliseconds TRANSCRIBE_LIMIT = std::chrono::seconds(180);

using Reply = std::expected<nlohmann::json, std::string>;

// GET {session origin}/api/voice/usage with the session. Any coroutine.
asio::awaitable<Reply> usage(account::AccountManager const& account);
// POST {session origin}/api/voice/transcribe, the recording as it came ("audio/wav"). Any coroutine.
asio::awaitable<Reply> transcribe(account::AccountManager const& account, std::string recording,
    std::chrono::milliseconds limit = TRANSCRIBE_LIMIT);

// The page's commands. `voice_transcribe` takes the call's raw body; a JSON body is refused before
// the session is looked at.
asio::awaitable<Reply> voice_usage(shell::AppHandle app);
asio::awaitable<Reply> voice_transcribe(shell::AppHandle app, lib::RawCall recording);

}

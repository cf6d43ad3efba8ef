// Terminals of the daemon: `pty.attach` starts a shell on a pseudo-terminal (or joins the one kept
// for the same chat) and, after its reply, speaks binary frames on the connection; `pty.end` ends
// a session's shell. A session outlives its connection: a later attach for the same chat gets a
// restore frame with the screen's size, the recent output replayed, then ready. A shell without a
// chat cannot be joined again, so it is hung up when its connection goes; `pty.open` is answered
// as such an attach (a fresh shell for one connection).
//
// Frames, both ways: a kind byte, a 4-byte big-endian length, the payload. To the client: 0 output,
// 2 exit code (4 bytes), 4 restore (cols, rows: 2 bytes each), 5 ready. From it: 0 input, 1 resize.
//
// The shell is $SHELL (else /bin/sh); GW_PTY_COMMAND, when set, is run with `/bin/sh -c` instead,
// so that tests and benchmarks can run a known program. The child starts in `cwd` (else, for a
// chat, the chat's folder; else the home folder) with TERM=xterm-256color.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace pty {

// Sessions kept at once; an attach beyond them is refused as busy.
inline constexpr std::size_t kMaxSessions = 64;
// Output kept for replay to a later attach.
inline constexpr std::size_t kReplayBytes = 256 * 1024;
// A frame from the client longer than this ends its attachment.
inline constexpr std::uint32_t kMaxInputFrame = 1 << 20;

asio::awaitable<rpc::Result<nlohmann::json>> pty_attach(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> pty_end(CallContext& ctx, rpc::Params const& params);

// The shells of the terminals kept for chats: process id -> chat (session) id. Any thread.
std::map<int, std::string> chat_shells();

// The whole frame: kind, length, payload.
std::string frame(std::uint8_t kind, std::string_view payload);

} // namespace pty

} // namespace gw

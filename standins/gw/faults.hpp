// Fault switches: ways to make this daemon misbehave on purpose, so that tests of a client can
// meet a daemon that hangs, babbles, breaks its lines or refuses.
//
// They come from two places and are merged each time a connection is accepted:
//   - `gw serve --faults '<JSON object>'` sets them for the life of the daemon;
//   - the file `faults.json` in the data directory, read afresh for every new connection; its
//     members replace the argument's members of the same name. Remove the file to go back.
// A source that is not a JSON object of the members below, with the types below, is logged and
// ignored as a whole, so a typo never half-applies. Connections already open keep their faults.
//
// Members (all optional):
//   "silent": true             read requests and answer nothing: no responses, no notifications
//   "refuse": true             close every new connection at once, before reading from it
//   "garbage": "text"|"bytes"  write one junk line before every message: "text" is a line that
//                              is not JSON, "bytes" a line that is not UTF-8
//   "crlf": true               end every line with "\r\n" instead of "\n"
//   "split_lines": true        write every line in two writes with "split_pause_ms" (default 50)
//                              between them, so the peer reads a partial line first
//   "split_pause_ms": N
//   "close_after_lines": N     close the connection once N messages were written (junk lines of
//                              "garbage" do not count); 0 closes it as soon as it is accepted
//   "delay_ms": N              hold every response N ms before writing it; notifications are
//                              not held
//   "trickle": {"min_bytes": N, "chunk_bytes": C, "pause_ms": P}
//                              write every line of at least N bytes (default 4096) in pieces of
//                              C bytes (default 64) with P ms (default 10) between the pieces
//   "errors": {"<method>": {"code": C, "message": "<text>"}}
//                              answer that method with that error instead of handling it; the
//                              message defaults to "injected fault"
//   "long_results": {"<method>": N}
//                              answer that method with a result that is one JSON string of N
//                              bytes of "x" instead of handling it, so that a client meets an
//                              answer line of about that length (below the 64 MiB the daemon
//                              queues for one peer)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

enum class Garbage {
    none,
    text,  // a line that is not JSON
    bytes, // a line that is not UTF-8
};

struct Trickle {
    std::size_t min_bytes = 4096;
    std::size_t chunk_bytes = 64;
    std::uint32_t pause_ms = 10;
};

struct Faults {
    bool silent = false;
    bool refuse = false;
    Garbage garbage = Garbage::none;
    bool crlf = false;
    bool split_lines = false;
    std::uint32_t split_pause_ms = 50;
    std::optional<std::uint64_t> close_after_lines;
    std::uint32_t delay_ms = 0;
    std::optional<Trickle> trickle;
    std::map<std::string, rpc::Error, std::less<>> errors;
    std::map<std::string, std::size_t, std::less<>> long_results;
};

// Reads the members above from a JSON object; the error names the member at fault.
std::expected<Faults, std::string> parse_faults(nlohmann::json const& object);

// The faults for a new connection: `base` (already checked, from the command line) with the
// members of `data_dir`/faults.json laid over it. A file that cannot be used is logged and the
// base alone applies. Any thread.
Faults load_faults(std::filesystem::path const& data_dir, nlohmann::json const& base);

} // namespace gw

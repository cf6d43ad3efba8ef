// The common reply line read without building its document: {"id":N,"result":V} with every
// object's keys in ascending byte order, which is how the gateway writes its lines. The scan checks
// the whole line as strictly as `json::parse_strict` and writes V in the form `append_json` would
// give the parsed value (compact, the same number and string spellings), so that a page receives
// the same text either way. Anything else (an error reply, a notification, keys out of order, an
// escaped key, a number that would not survive as written) is left to the ordinary parse, which
// then decides what the line means and how it fails.
//
//   std::string result;
//   if (auto id = detail::scan_result_reply(line, result)) answer(*id, std::move(result));
//   else handle_frame(json::parse_strict(line));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway::detail {

// The reply's id when `line` is a plain result reply; its result's compact text is then appended
// to `result`. Nothing otherwise, and `result` holds no meaning. Any thread; allocates nothing but
// `result`'s growth.
std::optional<std::uint64_t> scan_result_reply(std::string_view line, std::string& result);

// The number of a top-level "id" member of the object `line`, read without building the document
// and without bound on how deeply its other members nest: so that an answer the parse refuses (too
// deep, say) can still be told to the request it answers. Nothing when the line is not an object
// whose "id" is a whole number written plainly. Any thread; allocates nothing.
std::optional<std::uint64_t> scan_reply_id(std::string_view line);

}

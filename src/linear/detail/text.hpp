// Helpers of the Linear integration that its callers need not see.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace linear::wire {

// The value that the JSON pointer `pointer` (RFC 6901: "/a/0/b", "~1" for "/", "~0" for "~") finds
// in `value`, or null when it finds nothing. An array step must be a decimal index without leading
// zeros. Never throws.
nlohmann::json const* at_pointer(nlohmann::json const& value, std::string_view pointer);

}

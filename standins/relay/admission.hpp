// The relay's admission list: the endpoint ids it lets in. In real use the site feeds it; here it
// is a file (one id per line, "#" starts a comment) and ids given on the command line.
#pragma once

#include "p2p/keys.hpp"

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The longest admission file read; a longer one is refused whole.
inline constexpr std::size_t MAX_ADMISSION_FILE = 4 * 1024 * 1024;

struct Admission {
    std::set<p2p::EndpointId> ids;
    // One sentence per line that did not hold an id ("line 3: ...").
    std::vector<std::string> problems;
};

// Reads ids from text: blank lines and comments are skipped, every other line must be one id
// (hex or base32 text) and is otherwise reported and left out.
Admission parse_admission(std::string_view text);

// Reads the file; fails when it cannot be read or is over the limit.
std::expected<Admission, std::string> load_admission(std::filesystem::path const& path);

}

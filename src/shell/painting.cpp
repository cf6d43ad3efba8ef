/*
 * Chooses CPU painting when the environment leaves the matter open and the device folder lists no
 * render node.
 */
#include "shell/detail/painting.hpp"

#include <string_view>
#include <system_error>

namespace shell {

bool has_render_node(std::filesystem::path const& dri)
{
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and counts as having none.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (std::string_view(it->path().filename().native()).starts_with("renderD"))
            return true;
    return false;
}

bool wants_cpu_painting(char const* environment, std::filesystem::path const& dri)
{
    return environment == nullptr && !has_render_node(dri);
}

}

#include "hosts/data_dir.hpp"

#include "platform/unix/unix.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace hosts {

std::filesystem::path client_data_dir()
{
    return detail::client_data_dir(platform::unix::account_home_dir);
}

namespace detail {

std::filesystem::path client_data_dir(std::optional<std::filesystem::path> (*account_home)())
{
    if (char const* dir = std::getenv("GW_CLIENT_DATA_DIR"); dir && *dir)
        return std::filesystem::path(std::string(dir));

    std::optional<std::filesystem::path> data_home;
    // A relative XDG_DATA_HOME is invalid by the XDG rule and is ignored.
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        data_home = std::filesystem::path(std::string(xdg));
    else if (auto home = platform::unix::detail::home_dir(account_home))
        data_home = *home / ".local/share";
    return data_home.value_or(".") / "vozozor-gateway-client";
}

}

}

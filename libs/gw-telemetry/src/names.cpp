#include "gw_telemetry/gw_telemetry.hpp"

#include "text.hpp"

#include <pwd.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace gw_telemetry {

SetOnce<LocalNames> LOCAL_NAMES;
SetOnce<std::string> INSTALL_ID;
std::atomic<bool> ENABLED {false};
std::atomic<bool> ACTIVE {false};

namespace {

std::optional<std::string> account_home()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

void fill_random(unsigned char* out, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    if (got == n)
        return;
    // Kernels without getrandom: the random device gives the same bytes.
    std::ifstream device("/dev/urandom", std::ios::binary);
    device.read(reinterpret_cast<char*>(out + got), static_cast<std::streamsize>(n - got));
}

}

LocalNames LocalNames::from(std::optional<std::string_view> home, std::optional<std::string_view> node_name)
{
    LocalNames names;
    if (home) {
        auto text = detail::valid_utf8(*home);
        while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
            text.pop_back();
        if (text.size() >= 2) {
            auto cut = text.find_last_of("/\\");
            auto user = cut == std::string::npos ? text : text.substr(cut + 1);
            if (user.size() >= 3)
                names.user = std::move(user);
            names.home = std::move(text);
        }
    }
    if (node_name) {
        auto text = detail::valid_utf8(*node_name);
        text = text.substr(0, text.find('.'));
        if (text.size() >= 3)
            names.host = std::move(text);
    }
    return names;
}

LocalNames LocalNames::detect()
{
    std::optional<std::string> home;
    if (char const* value = std::getenv("HOME"); value && *value)
        home = value;
    else
        home = account_home();
    std::optional<std::string> node;
    if (utsname u {}; uname(&u) == 0)
        node = u.nodename;
    return from(home ? std::optional<std::string_view>(*home) : std::nullopt,
        node ? std::optional<std::string_view>(*node) : std::nullopt);
}

LocalNames const& detail::local_names()
{
    if (auto const* names = LOCAL_NAMES.get())
        return *names;
    LOCAL_NAMES.set(LocalNames::detect());
    if (auto const* names = LOCAL_NAMES.get())
        return *names;
    // Another thread is setting them this very moment; this text is scrubbed with a detection of
    // its own, which gives the same names.
    thread_local LocalNames mine;
    mine = LocalNames::detect();
    return mine;
}

std::string new_install_id()
{
    unsigned char bytes[16];
    fill_random(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // variant 10
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

}

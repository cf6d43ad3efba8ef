/*
 * Walks the system's interface list once and collects the distinct IPv4 and IPv6 addresses that
 * pass the filters, in the order the system reports them.
 */
#include "interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace p2p::detail {

std::vector<asio::ip::address> interface_addresses()
{
    std::vector<asio::ip::address> addresses;
    ifaddrs* list = nullptr;
    // A failed call gives an empty result, which callers cannot tell from a computer without
    // usable addresses.
    if (getifaddrs(&list) != 0)
        return addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP))
            continue;
        asio::ip::address address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            asio::ip::address_v4::bytes_type bytes {};
            // Both sides hold the address in network byte order, so the bytes are copied without
            // swapping.
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in const*>(entry->ifa_addr)->sin_addr, 4);
            auto v4 = asio::ip::address_v4(bytes);
            if ((v4.to_uint() & 0xffff0000u) == 0xa9fe0000u) // 169.254.0.0/16
                continue;
            address = v4;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            asio::ip::address_v6::bytes_type bytes {};
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr)->sin6_addr, 16);
            auto v6 = asio::ip::address_v6(bytes);
            if (v6.is_link_local() || v6.is_v4_mapped() || v6.is_multicast())
                continue;
            address = v6;
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

}

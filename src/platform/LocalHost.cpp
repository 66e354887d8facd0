/*
 * Answers whether an address belongs to this machine, trying the loopback ranges first and the
 * interface list from getifaddrs after that, and reads the host name.
 */
#include "platform/LocalHost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace platform {

bool IsLocalAddress(std::string_view literal) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so a longer text cannot be a valid literal.
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return false;
    const std::string text(literal);
    in_addr v4{};
    in6_addr v6{};
    const bool bV4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
    if (!bV4 && inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (bV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (!bV4 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool bFound = false;
    for (ifaddrs* p = list; p && !bFound; p = p->ifa_next) {
        // getifaddrs gives a null ifa_addr for an interface without an address.
        if (!p->ifa_addr) continue;
        if (bV4 && p->ifa_addr->sa_family == AF_INET)
            bFound = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!bV4 && p->ifa_addr->sa_family == AF_INET6)
            bFound = memcmp(&reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, &v6,
                            sizeof v6) == 0;
    }
    freeifaddrs(list);
    return bFound;
}

std::string LocalHostName() {
    // Zeroed, with the last byte withheld from gethostname, so a truncated name is still
    // terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace platform

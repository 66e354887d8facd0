/*
 * Walks the system's interface list once and turns the usable IPv4 addresses into dotted text.
 */
#include "ui/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ui {

std::vector<std::string> GetHostAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) == 0) {
        for (ifaddrs* p = pList; p; p = p->ifa_next) {
            // An interface without an address has a null ifa_addr, so that is tested before the
            // family is read.
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
            if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET_ADDRSTRLEN];
            const auto* pIn = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
            if (inet_ntop(AF_INET, &pIn->sin_addr, text, sizeof text)) addresses.push_back(text);
        }
        freeifaddrs(pList);
    }
    // Covers a failed getifaddrs() as well, so the result is never empty.
    if (addresses.empty()) addresses.push_back("127.0.0.1");
    return addresses;
}

}  // namespace ui

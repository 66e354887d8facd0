/*
 * Reduces address text to one canonical form by parsing it with inet_pton and printing it with
 * inet_ntop, so that different spellings of an address compare equal. ForwardedClient takes the
 * address from a header value, PeerKey turns it into a counting key, and ForwardedPeerKey does so
 * unless the address is itself a trusted proxy's.
 */
#include "net/Forwarded.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/NetSettings.h"

namespace net {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool IsTrustedProxy(const std::string& peerAddr) { return g_trustedProxy.Get().Holds(peerAddr); }

std::string ForwardedClient(std::string_view forwardedFor) {
    // With "a, b" the entry is "b"; without a comma it is the whole value, and a trailing comma
    // leaves an empty entry, which parses as no address.
    size_t comma = forwardedFor.rfind(',');
    std::string entry(
        Trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
    char text[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (inet_pton(AF_INET, entry.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    in6_addr v6{};
    if (inet_pton(AF_INET6, entry.c_str(), &v6) != 1) return "";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    }
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
}

std::string PeerKey(std::string_view address) {
    const std::string text(address);
    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    }
    // Clearing bytes 8 to 15 keeps the first 64 bits, so the addresses of one /64 print the same
    // key.
    std::memset(&v6.s6_addr[8], 0, 8);
    if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return "";
    return std::string(out) + "/64";
}

std::string ForwardedPeerKey(const std::string& client) {
    return client.empty() || IsTrustedProxy(client) ? std::string() : PeerKey(client);
}

}  // namespace net

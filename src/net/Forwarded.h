// A reverse proxy in front of the web service (TLS at nginx, for instance):
// only a connection from one of the addresses of [WebSrv] TrustedProxy may
// state the client's address (X-Forwarded-For) and the site the browser saw
// (X-Forwarded-Host, -Proto, -Port). From any other peer those headers are
// ignored, so nobody can forge an address or a site by sending them.
// Loop thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace net {

// peerAddr (dotted) is one of the TrustedProxy addresses in force
// (net/NetSettings.h).
bool IsTrustedProxy(const std::string& peerAddr);

// The client a proxy names: the last entry of an X-Forwarded-For value (the
// address the nearest proxy saw; nginx's $proxy_add_x_forwarded_for appends
// it), IPv4 dotted or IPv6 in its canonical text (an IPv4-mapped address as
// IPv4). Empty when that entry is no address.
std::string ForwardedClient(std::string_view forwardedFor);

// The peer an address stands for when connections and guesses are counted:
// an IPv4 address is itself, an IPv6 address its /64 (one subscriber's
// network: whoever holds one address holds them all), as "2001:db8:1:2::/64".
// Empty for text that is no address.
std::string PeerKey(std::string_view address);
// The peer a trusted proxy's client counts as: client is what
// ForwardedClient gave (empty when none was named). Every client without a
// usable address is the same one peer, the empty key.
std::string ForwardedPeerKey(const std::string& client);

}  // namespace net

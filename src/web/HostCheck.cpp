// Which Host a request may name for the chat door. A page whose own DNS
// name was made to point at this machine (DNS rebinding) counts as same-
// origin to the browser, so the Origin check alone cannot stop it; the
// name it must send in Host can.
#include <string>
#include <string_view>

#include "net/WebSocket.h"
#include "platform/Ascii.h"
#include "platform/LocalHost.h"
#include "web/HttpSocket.h"
#include "web/WebSettings.h"

namespace {

// The host of "host[:port]", "[v6]:port" or "v6" lower-cased, without a
// final dot.
std::string HostPart(std::string_view hostPort) {
    std::string_view host = hostPort;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
    } else if (host.find(':') == host.rfind(':')) {
        host = host.substr(0, host.find(':'));  // one colon at most: a port
    }
    std::string out(host);
    platform::LowerAscii(out);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool IsListed(std::string_view host, std::string_view list) {
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find_first_of(", \t", pos);
        if (end == std::string_view::npos) end = list.size();
        std::string_view name = list.substr(pos, end - pos);
        if (!name.empty() && name.back() == '.') name.remove_suffix(1);
        if (!name.empty() && platform::EqualNoCase(name, host)) return true;
        pos = end + 1;
    }
    return false;
}

bool IsOwnName(const std::string& host) {
    if (host == "localhost") return true;
    std::string own = platform::LocalHostName();
    platform::LowerAscii(own);
    if (own.empty()) return false;
    const std::string shortName = own.substr(0, own.find('.'));
    return host == own || host == shortName || host == own + ".local" ||
           host == shortName + ".local";
}

}  // namespace

bool CHttpSocket::IsHostOfOurs() const {
    // Behind a trusted proxy the name is the one the browser used there
    // (X-Forwarded-Host, else the Host the proxy passed on): a rebound name
    // reaches us through the proxy as well as straight.
    const ws::CSite site = ws::SiteOfRequest(Header(), m_request.m_bFromProxy, "");
    // Browsers always name the host; a client without one is no page.
    if (site.value.empty()) return true;
    std::string_view value = site.value;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return true;
    const std::string host = HostPart(value);
    if (host.empty()) return false;
    return IsOwnName(host) || platform::IsLocalAddress(host) ||
           IsListed(host, web::g_hostNames.Get());
}

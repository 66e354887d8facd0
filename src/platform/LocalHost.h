// This machine as a peer names it: whether an address literal is one of its
// own, and its host name.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// An IPv4 or IPv6 literal (without brackets) of a loopback address or of an
// address of one of this machine's interfaces, read afresh on every call.
bool IsLocalAddress(std::string_view literal);

// The host name as the system has it (gethostname); empty when unknown.
std::string LocalHostName();

}  // namespace platform

// The addresses under which users on the network can reach this machine.
// A lookup of the host name on Linux mostly gives 127.0.1.1, so the
// interfaces are asked instead.
#pragma once

#include <string>
#include <vector>

namespace ui {

// Dotted IPv4 addresses of the interfaces that are up, loopback left out, in
// the order the system lists them; "127.0.0.1" alone when there is no other.
std::vector<std::string> GetHostAddresses();

}  // namespace ui

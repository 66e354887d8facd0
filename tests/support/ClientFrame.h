// A WebSocket client frame built byte by byte from RFC 6455, for the tests
// of the server's frame reader (unit) and of the door (end to end).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// first: the first header byte (FIN, reserved bits, opcode). Masked with a
// fixed key unless told; lengthForm 16 or 64 forces that length form, 0
// takes the shortest.
inline std::string ClientFrame(uint8_t first, std::string_view payload, bool masked = true,
                               int lengthForm = 0) {
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string out;
    out += static_cast<char>(first);
    uint8_t m = masked ? 0x80 : 0;
    uint64_t len = payload.size();
    int form = lengthForm ? lengthForm : len < 126 ? 7 : len <= 0xFFFF ? 16 : 64;
    if (form == 7) {
        out += static_cast<char>(m | len);
    } else if (form == 16) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xFF);
    } else {
        out += static_cast<char>(m | 127);
        for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((len >> s) & 0xFF);
    }
    if (masked) out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return out;
}

}  // namespace support

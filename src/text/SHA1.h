// SHA-1 message digest (RFC 3174), used only for the WebSocket accept key
// (RFC 6455), where it is a checksum of public text, not a security measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class CSHA1 {
public:
    static constexpr size_t kDigestSize = 20;

    void Update(std::string_view data);
    // Pads, finishes and writes the digest; the object is spent.
    void Final(uint8_t digest[kDigestSize]);

private:
    void Transform(const uint8_t block[64]);

    uint32_t m_state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint64_t m_nLength = 0;  // bytes so far
    uint8_t m_buffer[64] = {};
};

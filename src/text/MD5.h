// MD5 message digest (RFC 1321), used only to make password digests.
//
// One object makes one digest: construct, Update any number of times, then
// Final or GetDigestText once. The context is wiped when the object goes, so a
// password's bytes do not linger in freed memory.
#pragma once

#include <cstdint>
#include <string>

class CMD5 {
public:
    CMD5();
    virtual ~CMD5();
    CMD5(const CMD5&) = delete;
    CMD5& operator=(const CMD5&) = delete;

    void Update(const void* data, uint32_t length);
    // Pads, finishes and writes the 16 digest bytes.
    void Final(uint8_t digest[16]);
    // Final, then the digest in Base64: always 24 characters ending in "==".
    std::string GetDigestText();

private:
    void Transform(const uint8_t block[64]);

    uint32_t m_state[4];
    uint32_t m_count[2];  // message length in bits, low half first
    uint8_t m_buffer[64];
};

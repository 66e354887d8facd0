/*
 * Computes SHA-1 over data given in pieces. Update counts the bytes, completes a partly filled
 * buffer first, transforms whole blocks straight from the input and keeps the remainder. Final
 * passes padding and length through the same path, then writes the state out high byte first.
 */
#include "text/SHA1.h"

#include <algorithm>
#include <cstring>

namespace {
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

void CSHA1::Transform(const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
               uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
    // Stretches the 16 message words to 80, each mixed from four earlier ones, so this must run in
    // ascending order.
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Computed from all five old values before they move along; the assignments then run from
        // e up to a so that none is overwritten before it is read.
        uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
}

void CSHA1::Update(std::string_view data) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t n = data.size();
    if (n == 0) return;  // an empty view may have no pointer at all
    size_t have = static_cast<size_t>(m_nLength % 64);
    m_nLength += n;
    if (have) {
        size_t take = std::min(n, 64 - have);
        memcpy(m_buffer + have, p, take);
        p += take;
        n -= take;
        // The block is still incomplete, and transforming it now would hash stale bytes.
        if (have + take < 64) return;
        Transform(m_buffer);
    }
    for (; n >= 64; p += 64, n -= 64) Transform(p);
    // The buffer is empty at this point, so the remainder starts at offset 0.
    if (n) memcpy(m_buffer, p, n);
}

void CSHA1::Final(uint8_t digest[kDigestSize]) {
    // Taken before the Update below adds the padding to m_nLength.
    const uint64_t bits = m_nLength * 8;
    const size_t have = static_cast<size_t>(m_nLength % 64);
    // Sized for the worst case: have = 56 needs 64 bytes of padding plus 8 of length, exactly 72.
    uint8_t pad[72] = {0x80};
    // Up to 56 bytes in the last block, then the length in eight.
    const size_t padLen = (have < 56 ? 56 : 120) - have;
    for (int i = 0; i < 8; ++i) pad[padLen + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(std::string_view(reinterpret_cast<const char*>(pad), padLen + 8));
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<uint8_t>(m_state[i] >> (24 - 8 * j));
}

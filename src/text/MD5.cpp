/*
 * Hashes a byte stream with MD5 and gives the result as raw bytes or Base64 text. Update collects
 * input in a 64-byte buffer and passes every full block to Transform, so the data may arrive in
 * pieces of any size. Final sends its padding and the message length through Update as well, which
 * leaves the state changed, so a second digest needs a new object. The buffer's fill level is not
 * stored but worked out from the bit count.
 */
#include "text/MD5.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "text/Base64.h"

namespace {

constexpr uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of p
// matters.
uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// T[i] = floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

CMD5::CMD5() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_count[0] = m_count[1] = 0;
    std::memset(m_buffer, 0, sizeof m_buffer);
}

CMD5::~CMD5() {
    // A plain memset on an object about to die may be optimised away; explicit_bzero is not.
    explicit_bzero(m_state, sizeof m_state);
    explicit_bzero(m_count, sizeof m_count);
    explicit_bzero(m_buffer, sizeof m_buffer);
}

void CMD5::Transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i >> 4) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round reads all 16 words in its own order. Here i = 16 gives 81 & 15 = 1
                // and i = 17 gives 86 & 15 = 6.
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
                break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        // The order of these assignments matters: c has already taken the old b, a is still the
        // old value here, and t holds the old d until a can receive it.
        b = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i >> 4][i & 3]);
        a = t;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    explicit_bzero(x, sizeof x);  // the message words are password bytes
}

void CMD5::Update(const void* data, uint32_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint32_t used = (m_count[0] >> 3) & 63;
    // The shift drops the top three bits of length; length >> 29 adds them to the high half below.
    // A length of 2^29 gives 0 here and 1 there.
    uint32_t bitsLow = length << 3;
    m_count[0] += bitsLow;
    // A sum smaller than what was added means the low half wrapped, so carry one.
    if (m_count[0] < bitsLow) ++m_count[1];
    m_count[1] += length >> 29;

    // At least 1, because used is at most 63. Input that exactly fills the block is transformed at
    // once, so the buffer is never left full between calls.
    uint32_t free = 64 - used;
    if (length < free) {
        std::memcpy(m_buffer + used, in, length);
        return;
    }
    std::memcpy(m_buffer + used, in, free);
    Transform(m_buffer);
    uint32_t i = free;
    // i never exceeds length, so the subtraction cannot wrap, whereas i + 64 could near the 32-bit
    // limit.
    for (; length - i >= 64; i += 64) Transform(in + i);
    std::memcpy(m_buffer, in + i, length - i);
}

void CMD5::Final(uint8_t digest[16]) {
    uint8_t bits[8];
    // The length must be saved before padding, because Update counts the padding bytes too.
    StoreLe32(bits, m_count[0]);
    StoreLe32(bits + 4, m_count[1]);
    static const uint8_t kPadding[64] = {0x80};
    uint32_t used = (m_count[0] >> 3) & 63;
    // Pads to 56 bytes past a block boundary, leaving eight for the length. With used = 3 that
    // takes 53 bytes; with used = 60 it takes 60 and spills into another block.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(bits, 8);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, m_state[i]);
}

std::string CMD5::GetDigestText() {
    uint8_t digest[16];
    Final(digest);
    char text[74];  // CBase64::GetEncodedSize(16)
    int n = CBase64::Encode(digest, 16, text);
    explicit_bzero(digest, sizeof digest);
    return std::string(text, static_cast<size_t>(n));
}

/*
 * Packs three bytes at a time into a 24-bit number and writes it as four 6-bit indexes into the
 * alphabet.
 */
#include "text/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int CBase64::GetEncodedSize(int n) { return (n + 2) / 3 * 4 + 50; }

int CBase64::Encode(const uint8_t* data, int n, char* out) {
    char* o = out;
    int i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One or two bytes are left, and the missing ones count as zero bits: the single byte 0x4D
    // gives "TQ==".
    if (i < n) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

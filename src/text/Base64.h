// Base64 encoding (RFC 4648, standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstdint>

class CBase64 {
public:
    virtual ~CBase64() = default;

    // The output buffer a caller provides for n bytes: the text, its
    // terminating zero and a margin; 74 for 16 bytes.
    static int GetEncodedSize(int n);
    // Writes the text of n bytes and a zero byte into out, which holds at least
    // GetEncodedSize(n) characters; returns the length without the zero.
    static int Encode(const uint8_t* data, int n, char* out);
};

#include "text/PasswordDigest.h"

#include <algorithm>
#include <cstdint>

#include "text/MD5.h"

std::string MakePasswordDigest(std::string_view password) {
    CMD5 md5;
    const char* p = password.data();
    size_t left = password.size();
    // Update takes 32-bit lengths; one call for anything a user could type.
    do {
        uint32_t piece = static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX));
        md5.Update(p, piece);
        p += piece;
        left -= piece;
    } while (left != 0);
    return md5.GetDigestText();
}

#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// One descriptor per thread and direction: iconv_open costs far more than a
// conversion of a name, and a descriptor must not be shared between threads.
class CIconv {
public:
    CIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~CIconv() {
        if (m_cd != kNoConverter) iconv_close(m_cd);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

iconv_t ToUtf8() {
    thread_local CIconv converter("UTF-8", "CP932");
    return converter.Get();
}

iconv_t ToCp932() {
    thread_local CIconv converter("CP932", "UTF-8");
    return converter.Get();
}

bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsCp932Trail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// The bytes of the one character that did not convert, so that it becomes a
// single '?': a lead with a trail byte, else one byte.
size_t Cp932Unit(const unsigned char* p, size_t left) {
    return left >= 2 && IsCp932Lead(p[0]) && IsCp932Trail(p[1]) ? 2 : 1;
}

// A UTF-8 lead with as many of its continuation bytes as are there.
size_t Utf8Unit(const unsigned char* p, size_t left) {
    size_t want = p[0] >= 0xF0 && p[0] <= 0xF4   ? 4
                  : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
                  : p[0] >= 0xC2 && p[0] <= 0xDF ? 2
                                                 : 1;
    size_t n = 1;
    while (n < want && n < left && (p[n] & 0xC0) == 0x80) ++n;
    return n;
}

bool Convert(iconv_t cd, std::string_view in, std::string& out,
             size_t (*unit)(const unsigned char*, size_t), bool lossy) {
    out.clear();
    if (cd == kNoConverter) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    out.resize(in.size() + in.size() / 2 + 16);
    size_t used = 0;
    char* src = const_cast<char*>(in.data());  // iconv's signature, never written
    size_t left = in.size();
    for (;;) {
        char* dst = out.data() + used;
        size_t room = out.size() - used;
        size_t r = left != 0 ? iconv(cd, &src, &left, &dst, &room)
                             : iconv(cd, nullptr, nullptr, &dst, &room);
        int error = errno;
        used = static_cast<size_t>(dst - out.data());
        if (r != static_cast<size_t>(-1)) {
            if (left == 0) break;
            continue;
        }
        if (error == E2BIG) {
            out.resize(out.size() * 2);
        } else if ((error == EILSEQ || error == EINVAL) && lossy && left != 0) {
            size_t skip = unit(reinterpret_cast<const unsigned char*>(src), left);
            src += skip;
            left -= skip;
            if (used == out.size()) out.resize(out.size() * 2);
            out[used++] = '?';
        } else {
            out.clear();
            return false;
        }
    }
    out.resize(used);
    return true;
}

// The IBM extension rows FA40-FA5B and their NEC-selected twins (the rest
// of the rows, FA5C-FC4B, follow ED40-EEEC in order).
constexpr uint16_t kIbmSymbolTwins[] = {
    0xEEEF, 0xEEF0, 0xEEF1, 0xEEF2, 0xEEF3, 0xEEF4, 0xEEF5, 0xEEF6, 0xEEF7, 0xEEF8,  // ⅰ-ⅹ
    0x8754, 0x8755, 0x8756, 0x8757, 0x8758, 0x8759, 0x875A, 0x875B, 0x875C, 0x875D,  // Ⅰ-Ⅹ
    0x81CA, 0xEEFA, 0xEEFB, 0xEEFC, 0x878A, 0x8782, 0x8784, 0x81E6,  // ￢￤＇＂㈱№℡∵
};

// Trail bytes 0x40-0xFC without 0x7F: 188 to a lead.
int TrailIndex(unsigned char t) { return t - 0x40 - (t > 0x7F ? 1 : 0); }
unsigned char TrailAt(int i) { return static_cast<unsigned char>(i + 0x40 + (i >= 0x3F ? 1 : 0)); }

// The chat converter cannot read leads F0-FC: the characters of the IBM
// extension rows take their NEC-selected twins, which it keeps; those of
// the user-defined area (F0-F9) are missing. False when one was, unless
// lossy, which makes it '?'.
bool KeepReadable(std::string& text, bool lossy) {
    size_t w = 0;
    for (size_t r = 0; r < text.size();) {
        const auto lead = static_cast<unsigned char>(text[r]);
        if (!IsCp932Lead(lead) || r + 1 >= text.size()) {
            text[w++] = text[r++];
            continue;
        }
        const auto trail = static_cast<unsigned char>(text[r + 1]);
        r += 2;
        if (lead < 0xF0) {
            text[w++] = static_cast<char>(lead);
            text[w++] = static_cast<char>(trail);
        } else if (lead >= 0xFA) {
            int i = (lead - 0xFA) * 188 + TrailIndex(trail);
            uint16_t twin = 0;
            if (i < 28)
                twin = kIbmSymbolTwins[i];
            else
                twin = static_cast<uint16_t>((0xED + (i - 28) / 188) << 8 | TrailAt((i - 28) % 188));
            text[w++] = static_cast<char>(twin >> 8);
            text[w++] = static_cast<char>(twin & 0xFF);
        } else if (lossy) {
            text[w++] = '?';
        } else {
            text.clear();
            return false;
        }
    }
    text.resize(w);
    return true;
}

}  // namespace

bool Cp932ToUtf8(std::string_view in, std::string& out) {
    return Convert(ToUtf8(), in, out, Cp932Unit, false);
}

bool Utf8ToCp932(std::string_view in, std::string& out) {
    return Convert(ToCp932(), in, out, Utf8Unit, false) && KeepReadable(out, false);
}

std::string Cp932ToUtf8Lossy(std::string_view in) {
    std::string out;
    Convert(ToUtf8(), in, out, Cp932Unit, true);
    return out;
}

std::string Utf8ToCp932Lossy(std::string_view in) {
    std::string out;
    if (Convert(ToCp932(), in, out, Utf8Unit, true)) KeepReadable(out, true);
    return out;
}

#include "platform/CodePage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// What a sequence that does not convert becomes.
enum class EMissing { kFail, kQuestion, kReference };

// The scalar value of one whole, valid UTF-8 sequence, or -1.
long Utf8Scalar(const unsigned char* p, size_t n) {
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (n == 0 || n > 4 || (n == 1 && p[0] >= 0x80)) return -1;
    long cp = p[0] & kLeadMask[n];
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

void AppendReference(std::string& out, size_t& used, long cp) {
    char text[16];
    int n = snprintf(text, sizeof text, "&#%ld;", cp);
    if (used + static_cast<size_t>(n) > out.size()) out.resize((used + n) * 2);
    memcpy(out.data() + used, text, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
}

bool ConvertRun(iconv_t cd, std::string_view in, std::string& out,
                size_t (*unit)(const unsigned char*, size_t), EMissing missing) {
    const bool lossy = missing != EMissing::kFail;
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
            const auto* p = reinterpret_cast<const unsigned char*>(src);
            size_t skip = unit(p, left);
            src += skip;
            left -= skip;
            long cp = missing == EMissing::kReference ? Utf8Scalar(p, skip) : -1;
            if (cp >= 0) {
                AppendReference(out, used, cp);
                continue;
            }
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

// The tag characters (U+E0000 to U+E007F, UTF-8 F3 A0 80 80 to F3 A0 81 BF),
// which the C library's converters drop without a word. CP932 has none of
// them; found here, they are handled as any character it lacks, so that a
// flag's tag sequence is not lost unseen.
size_t FindTag(std::string_view in, size_t from) {
    for (size_t i = in.find('\xF3', from); i != std::string_view::npos && i + 3 < in.size();
         i = in.find('\xF3', i + 1)) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + i);
        if (p[1] == 0xA0 && (p[2] == 0x80 || p[2] == 0x81) && (p[3] & 0xC0) == 0x80) return i;
    }
    return std::string_view::npos;
}

bool Convert(iconv_t cd, std::string_view in, std::string& out,
             size_t (*unit)(const unsigned char*, size_t), EMissing missing) {
    size_t tag = unit == Utf8Unit ? FindTag(in, 0) : std::string_view::npos;
    if (tag == std::string_view::npos) return ConvertRun(cd, in, out, unit, missing);
    out.clear();
    std::string piece;
    for (size_t from = 0;;) {
        const size_t end = tag == std::string_view::npos ? in.size() : tag;
        if (!ConvertRun(cd, in.substr(from, end - from), piece, unit, missing)) {
            out.clear();
            return false;
        }
        out += piece;
        if (tag == std::string_view::npos) return true;
        if (missing == EMissing::kFail) {
            out.clear();
            return false;
        }
        if (missing == EMissing::kReference) {
            size_t used = out.size();
            AppendReference(out, used,
                            Utf8Scalar(reinterpret_cast<const unsigned char*>(in.data() + tag), 4));
            out.resize(used);
        } else {
            out += '?';
        }
        from = tag + 4;
        tag = FindTag(in, from);
    }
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
// the user-defined area (F0-F9, U+E000 on in order) are missing. False when
// one was, unless lossy, which makes it '?' or its reference.
bool KeepReadable(std::string& text, EMissing missing) {
    size_t r = 0;
    while (r < text.size() && static_cast<unsigned char>(text[r]) < 0xF0)
        r += IsCp932Lead(static_cast<unsigned char>(text[r])) ? 2 : 1;
    if (r >= text.size()) return true;  // the common case: nothing to change
    std::string out(text, 0, r);
    while (r < text.size()) {
        const auto lead = static_cast<unsigned char>(text[r]);
        if (!IsCp932Lead(lead) || r + 1 >= text.size()) {
            out += text[r++];
            continue;
        }
        const auto trail = static_cast<unsigned char>(text[r + 1]);
        r += 2;
        if (lead < 0xF0) {
            out += static_cast<char>(lead);
            out += static_cast<char>(trail);
        } else if (lead >= 0xFA) {
            int i = (lead - 0xFA) * 188 + TrailIndex(trail);
            uint16_t twin = 0;
            if (i < 28)
                twin = kIbmSymbolTwins[i];
            else
                twin =
                    static_cast<uint16_t>((0xED + (i - 28) / 188) << 8 | TrailAt((i - 28) % 188));
            out += static_cast<char>(twin >> 8);
            out += static_cast<char>(twin & 0xFF);
        } else if (missing == EMissing::kReference) {
            out += "&#" + std::to_string(0xE000 + (lead - 0xF0) * 188 + TrailIndex(trail)) + ";";
        } else if (missing == EMissing::kQuestion) {
            out += '?';
        } else {
            text.clear();
            return false;
        }
    }
    text = std::move(out);
    return true;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

bool Cp932ToUtf8(std::string_view in, std::string& out) {
    return Convert(ToUtf8(), in, out, Cp932Unit, EMissing::kFail);
}

bool Utf8ToCp932(std::string_view in, std::string& out) {
    return Convert(ToCp932(), in, out, Utf8Unit, EMissing::kFail) &&
           KeepReadable(out, EMissing::kFail);
}

std::string Cp932ToUtf8Lossy(std::string_view in) {
    std::string out;
    Convert(ToUtf8(), in, out, Cp932Unit, EMissing::kQuestion);
    return out;
}

std::string Utf8ToCp932Lossy(std::string_view in) {
    std::string out;
    if (Convert(ToCp932(), in, out, Utf8Unit, EMissing::kQuestion))
        KeepReadable(out, EMissing::kQuestion);
    return out;
}

std::string Utf8ToCp932Refs(std::string_view in) {
    std::string out;
    if (Convert(ToCp932(), in, out, Utf8Unit, EMissing::kReference))
        KeepReadable(out, EMissing::kReference);
    return out;
}

namespace {

// Which characters of the BMP CP932 writes, learnt a page of 256 at a time
// the first time one of the page is asked for: a reference in a member's
// text then costs a bit test, not a conversion. Any thread may ask (the
// search workers do); a page two threads fill at once gets the same bits.
class CCp932Forms {
public:
    bool Has(char32_t cp) {
        const size_t page = cp >> 8;
        if (!m_bReady[page].load(std::memory_order_acquire)) Fill(page);
        return m_bits[page][(cp & 0xFF) >> 6].load(std::memory_order_relaxed) >> (cp & 63) & 1;
    }

private:
    static bool Converts(char32_t cp) {
        std::string utf8;
        AppendUtf8(utf8, cp);
        std::string out;
        return Utf8ToCp932(utf8, out);
    }
    void Fill(size_t page) {
        for (size_t w = 0; w < 4; ++w) {
            uint64_t bits = 0;
            for (size_t b = 0; b < 64; ++b) {
                const auto cp = static_cast<char32_t>(page << 8 | w << 6 | b);
                if (cp >= 0x80 && (cp < 0xD800 || cp > 0xDFFF) && Converts(cp)) bits |= 1ull << b;
            }
            m_bits[page][w].store(bits, std::memory_order_relaxed);
        }
        m_bReady[page].store(true, std::memory_order_release);
    }

    std::atomic<uint64_t> m_bits[256][4]{};
    std::atomic<bool> m_bReady[256]{};
};

constinit CCp932Forms g_cp932Forms;

}  // namespace

bool HasCp932Form(char32_t cp) {
    if (cp < 0x80) return true;
    // CP932 has nothing beyond the BMP.
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    return g_cp932Forms.Has(cp);
}

size_t TurnedBackRefAt(std::string_view s, size_t at, char32_t& cp) {
    if (s.compare(at, 2, "&#") != 0) return 0;
    // Decimal only, at most seven digits (U+10FFFF), as browsers write them.
    size_t i = at + 2, digits = 0;
    uint32_t n = 0;
    while (i < s.size() && digits < 8 && s[i] >= '0' && s[i] <= '9') {
        n = n * 10 + static_cast<uint32_t>(s[i] - '0');
        ++i;
        ++digits;
    }
    // C1 controls and the line and paragraph separators stay references:
    // some readers end a line at them, and a member's text must not.
    const bool bBreaks = (n >= 0x80 && n <= 0x9F) || n == 0x2028 || n == 0x2029;
    if (digits < 1 || digits > 7 || i >= s.size() || s[i] != ';' || n > 0x10FFFF ||
        (n >= 0xD800 && n <= 0xDFFF) || bBreaks || HasCp932Form(n))
        return 0;
    cp = n;
    return i + 1 - at;
}

std::string ExpandCp932Refs(std::string_view in) {
    size_t amp = in.find("&#");
    if (amp == std::string_view::npos) return std::string(in);
    std::string out(in.substr(0, amp));
    while (amp != std::string_view::npos) {
        char32_t cp = 0;
        size_t next;
        if (size_t n = TurnedBackRefAt(in, amp, cp)) {
            AppendUtf8(out, cp);
            next = amp + n;
        } else {
            out += "&#";
            next = amp + 2;
        }
        amp = in.find("&#", next);
        out.append(in.substr(next, (amp == std::string_view::npos ? in.size() : amp) - next));
    }
    return out;
}

std::string Cp932ToUtf8Refs(std::string_view in) {
    std::string utf8 = Cp932ToUtf8Lossy(in);
    // Most text holds no reference: no second copy then.
    if (utf8.find("&#") == std::string::npos) return utf8;
    return ExpandCp932Refs(utf8);
}

bool IsUtf8Text(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80                   ? 1
                   : (c >= 0xC2 && c <= 0xDF) ? 2
                   : (c >= 0xE0 && c <= 0xEF) ? 3
                   : (c >= 0xF0 && c <= 0xF4) ? 4
                                              : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        // No overlong forms, surrogates or values above U+10FFFF.
        const auto d = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d > 0x8F))
            return false;
        i += n;
    }
    return true;
}

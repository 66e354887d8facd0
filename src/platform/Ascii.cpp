/*
 * Text helpers that keep no state and work only on their arguments. Comparing and cutting step
 * over a Shift_JIS pair as one unit, while lower-casing, replacing and escaping go by plain bytes.
 */
#include "platform/Ascii.h"

namespace platform {

void LowerAscii(std::string& text) {
    for (char& c : text) c = ToLowerAscii(c);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Testing only a's byte is enough, since b must then match both bytes exactly. A lead byte
        // ending the text is compared singly.
        if (IsShiftJisLead(a[i]) && i + 1 < a.size()) {
            // Both characters whole, byte for byte.
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            ++i;
        } else if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

size_t ShiftJisPrefix(std::string_view text, size_t max) {
    // The length of a reference starting at i, else 0.
    auto reference = [text](size_t i) -> size_t {
        if (text.compare(i, 2, "&#") != 0) return 0;
        size_t k = i + 2;
        while (k < text.size() && k - i - 2 < 7 && text[k] >= '0' && text[k] <= '9') ++k;
        // One to seven digits and the semicolon are required: "&#65;" gives 5, "&#;" gives 0 and
        // is then stepped through as ordinary characters.
        return k > i + 2 && k < text.size() && text[k] == ';' ? k + 1 - i : 0;
    };
    size_t end = 0;
    while (end < text.size()) {
        size_t unit = reference(end);
        if (unit == 0) unit = IsShiftJisLead(text[end]) && end + 1 < text.size() ? 2 : 1;
        size_t next = end + unit;
        // With max 4, "ab&#65;" stops at 2, as the reference would reach 7.
        if (next > max) break;
        end = next;
    }
    return end;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    size_t at = text.find(what);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + with.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out += with;
        // Searching resumes behind the match in the untouched source, so "aaa" with "aa" to "b"
        // gives "ba".
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

void AppendLogText(std::string& out, std::string_view text, std::string_view alsoEscaped) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 would otherwise be negative and pass as control
        // bytes.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || alsoEscaped.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
}

}  // namespace platform

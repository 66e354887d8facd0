// ASCII text helpers for protocol and file-format names: header names,
// methods, section and key names, extensions. Bytes outside A-Z are left as
// they are, so Shift_JIS and UTF-8 text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline char ToLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
void LowerAscii(std::string& text);
// The first byte of a Shift_JIS double-byte character.
inline bool IsShiftJisLead(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x81 && u <= 0x9F) || (u >= 0xE0 && u <= 0xFC);
}
// Equal without regard to ASCII letter case. Only single-byte letters fold:
// a Shift_JIS double-byte character compares byte for byte, since its
// second byte may lie in A-Z or a-z ([ホット] is not [セット]). UTF-8 text
// compares as before: its bytes after a lead are never ASCII letters.
bool EqualNoCase(std::string_view a, std::string_view b);
// The longest start of text, at most max bytes, that ends between two
// Shift_JIS characters (never after a lone lead byte) and never inside a
// numeric character reference ("&#128077;"), which stands for one character.
size_t ShiftJisPrefix(std::string_view text, size_t max);
// Replaces every occurrence of what, left to right, without overlaps and
// without looking again at what was put in.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with);
// Appends text with every control byte (below 0x20, and 0x7F) written as
// "%XX", and so each byte of alsoEscaped (a log's field separator): a log
// line made of peers' texts stays one line of its fields, and no escape
// sequence reaches the terminal that shows it. Other bytes, Shift_JIS and
// UTF-8 included, stay (no Shift_JIS trail byte is a control byte).
void AppendLogText(std::string& out, std::string_view text, std::string_view alsoEscaped = {});

}  // namespace platform

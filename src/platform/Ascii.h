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
// Equal without regard to ASCII letter case.
bool EqualNoCase(std::string_view a, std::string_view b);
// Replaces every occurrence of what, left to right, without overlaps and
// without looking again at what was put in.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with);

}  // namespace platform

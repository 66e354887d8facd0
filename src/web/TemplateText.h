// Text helpers of the page templates, kept apart from the connection so
// they can be checked on their own.
#pragma once

#include <string>
#include <string_view>

#include "platform/Guid.h"

namespace web {

// The five GUID fields of a key code as upper-case hexadecimal without
// leading zeros: Data1, Data2, Data3, Data4[0], Data4[5].
std::string FormatKeyCode(const platform::GUID& guid);
// "&" first, then "<", ">" and the double quote.
std::string EscapeHtml(std::string_view text);

}  // namespace web

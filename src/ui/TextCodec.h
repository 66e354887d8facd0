// The one crossing between the window texts (QString) and the server's
// texts (CP932 bytes). Everything the operator types or sees of a channel
// goes through here.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace ui {

// Bytes that are not CP932 show as '?'; a reference to a character CP932
// lacks shows as that character (the door's and morvalenctl's form).
QString FromCp932(std::string_view bytes);
// A character that CP932 lacks becomes its reference ("&#128512;"), as
// browsers' texts and morvalenctl's do; always true.
bool ToCp932(const QString& text, std::string& bytes);
// The same (the name stays for its callers).
std::string ToCp932Lossy(const QString& text);

// A channel message keeps CR LF between its lines; the edit control uses LF.
QString MessageFromCp932(std::string_view bytes);
std::string MessageToCp932(const QString& text);

// At most nMax bytes of CP932 text, never ending inside a double-byte
// character.
std::string_view CutCp932(std::string_view bytes, size_t nMax);

}  // namespace ui

// Japanese encoding detection and conversion.
//
// Chat clients send text in 7-bit JIS (ISO-2022-JP with JIS X 0201 katakana),
// EUC-JP or Shift_JIS without saying which. ConvertKanjiCode works the
// encoding out from the bytes themselves in one pass (with a look-ahead of at
// most 32 two-byte readings) and writes the text in the encoding asked for.
// Text that never shows a deciding byte is read as EUC-JP.
#pragma once

#include <string>
#include <string_view>

enum { KANJI_JIS = 0, KANJI_EUC = 1, KANJI_SJIS = 2 };
enum { NEWLINE_NONE = 0, NEWLINE_LF = 1, NEWLINE_CR = 2, NEWLINE_CRLF = 3 };

// The text ends at its first zero byte or at the end of the view. A target
// other than the three gives the empty string. NEWLINE_NONE leaves CR and LF
// alone; the other options turn every CR LF, lone CR and lone LF into one line
// end of their kind, and any unknown value means NEWLINE_LF.
//
// Never fails: unusable bytes are dropped, unrecognised escape sequences pass
// through. The result never contains a zero byte, and JIS output always ends
// in the ASCII set. Keeps its state on the stack: safe to call from any thread.
std::string ConvertKanjiCode(std::string_view text, int target, int newline);

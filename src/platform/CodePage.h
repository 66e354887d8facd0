// The system code page: CP932 (Shift_JIS with the Windows extensions), the
// encoding of every text the server keeps. The operator interface and chat-log
// file names need those texts as UTF-8; this is the one place that converts.
//
// All functions are safe to call from any thread. Without glibc's CP932
// converter every conversion fails (the lossy ones give an empty string).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// False, with out cleared, when a byte sequence is not CP932 (including a lead
// byte cut off at the end).
bool Cp932ToUtf8(std::string_view in, std::string& out);
// False, with out cleared, when the input is not UTF-8 or holds a character
// that CP932 lacks. The bytes are those the chat converter keeps: a character
// of the IBM extension rows (lead bytes FA-FC, such as 髙) comes out as its
// NEC-selected twin (ED/EE, 87 or 81), one of the user-defined area (F0-F9)
// counts as lacking.
bool Utf8ToCp932(std::string_view in, std::string& out);

// As above, but every sequence that does not convert becomes one '?'.
std::string Cp932ToUtf8Lossy(std::string_view in);
std::string Utf8ToCp932Lossy(std::string_view in);

// Text of any script through the Shift_JIS texts, as browsers send a form in
// a legacy Japanese encoding: a character that CP932 (as the chat converter
// keeps it) lacks becomes a decimal numeric character reference ("&#128077;"),
// one per code point; everything else converts as Utf8ToCp932 does. Invalid
// UTF-8 becomes '?'.
std::string Utf8ToCp932Refs(std::string_view in);
// The way back: Cp932ToUtf8Lossy, then a reference turns into its character
// only when CP932 has no form of it, so a reference typed as such by a member
// whose text went through CP932 stays as typed. A C1 control, U+2028 and
// U+2029 stay references, so that no text ends a line where it stands.
std::string Cp932ToUtf8Refs(std::string_view in);
// True when the scalar value cp has a form in CP932 as the chat converter
// keeps it (surrogates and values above U+10FFFF have none).
bool HasCp932Form(char32_t cp);
// Every reference that Cp932ToUtf8Refs would turn back, in UTF-8 text.
std::string ExpandCp932Refs(std::string_view utf8);
// The length of the reference at s[at] when it is one that turns back (its
// character set in cp), else 0: the one rule of ExpandCp932Refs.
size_t TurnedBackRefAt(std::string_view s, size_t at, char32_t& cp);
// Valid UTF-8: no stray or missing continuation bytes, overlong forms,
// surrogates or values above U+10FFFF.
bool IsUtf8Text(std::string_view s);

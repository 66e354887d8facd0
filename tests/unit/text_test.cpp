// Text utilities: the Japanese encoding converter and the password digest.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "text/Base64.h"
#include "text/KanjiCode.h"
#include "text/MD5.h"
#include "text/SHA1.h"
#include "text/PasswordDigest.h"

namespace {

// Upper-case hex with a space between bytes, so that "\x88\x9F" shows as 88 9F. The loop variable
// is unsigned because a negative char shifted right would index before the start of kDigits.
std::string Hex(std::string_view s) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Converts with glibc; empty optional-like result (false) when iconv refuses.
bool Iconv(const char* from, const char* to, std::string_view in, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Four output bytes per input byte cover the worst case here: one two-byte EUC character
    // between ASCII becomes eight bytes in ISO-2022-JP, an escape, the pair and the escape back.
    // The 16 extra bytes leave room for short inputs.
    out.assign(in.size() * 4 + 16, '\0');
    // iconv takes a non-const pointer to its input, although it only moves the pointer and does
    // not write through it.
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char* dst = out.data();
    size_t room = out.size();
    // The second call, without input, resets the shift state. For ISO-2022-JP it writes the
    // closing escape to ASCII when the text ends in kanji; without it the result would lack the
    // last three bytes.
    bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &dst, &room) != static_cast<size_t>(-1);
    // Cuts the buffer to what was written, which after a refusal is the part converted so far.
    // Callers must therefore look at the result before they use out.
    out.resize(static_cast<size_t>(dst - out.data()));
    iconv_close(cd);
    return ok;
}

// ---------------------------------------------------------------------------
// Converter behaviour, one row per rule that matters.

struct KanjiCase {
    const char* name;
    // A std::string and not a C string, because one row has a zero byte inside its input.
    std::string input;
    // Target and line end are plain ints so that rows can also pass values outside the named
    // constants, such as target 3 and line end 7.
    int target;
    int newline;
    std::string expected;
};

// The ISO-2022-JP escapes that switch the 7-bit stream to two-byte kanji, to ASCII and to
// half-width katakana. The expected texts are put together from them, so a row shows where the
// writer must switch sets.
const std::string kToKanji = "\x1B$B";
const std::string kToAscii = "\x1B(B";
const std::string kToKana = "\x1B(I";
// The control bytes shift-out and shift-in, the other way to reach half-width katakana in 7-bit
// text.
const std::string kSo = "\x0E";
const std::string kSi = "\x0F";
// Shift_JIS led by 0x82: hiragana, kanji, half-width katakana, leads 0xE0-0xEF.
const std::string kSjisSample =
    "a\x82\xA0\x88\x9F\xB1\xDF\xE0\x40\xEF\xFC\x8E\xB1" + std::string("b");

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The same character runs through the simple rows: JIS 0x30 0x21, which is "0!" in ASCII, becomes
// B0 A1 in EUC by setting the high bits, and is 88 9F in Shift_JIS. The pair B1 B2 is two katakana
// in Shift_JIS but one kanji in EUC; read as EUC it is JIS 31 32 and comes out as 89 51.
TEST(ConvertKanjiCode, Cases) {
    const std::string ascii = "Hello, world! ~\\{}\t\r\n";
    // In the row with 33 pairs E0 A1, the first 32 fill the window without a decision and are read
    // as EUC, giving E0 9F each. The 33rd is still undecided when E0 40 arrives, whose second byte
    // can only be Shift_JIS, so both of these pairs stay as they are. Any change to the window
    // size shifts this boundary and shows up here.
    const KanjiCase cases[] = {
        {"ASCII unchanged, JIS", ascii, KANJI_JIS, NEWLINE_NONE, ascii},
        {"ASCII unchanged, EUC", ascii, KANJI_EUC, NEWLINE_NONE, ascii},
        {"ASCII unchanged, SJIS", ascii, KANJI_SJIS, NEWLINE_NONE, ascii},
        {"empty", "", KANJI_JIS, NEWLINE_CRLF, ""},
        {"input ends at the zero byte", std::string("ab\0cd", 5), KANJI_SJIS, NEWLINE_NONE, "ab"},

        // One kanji in each form.
        {"SJIS to EUC", "\x88\x9F", KANJI_EUC, NEWLINE_NONE, "\xB0\xA1"},
        {"SJIS to JIS", "\x88\x9F", KANJI_JIS, NEWLINE_NONE, kToKanji + "0!" + kToAscii},
        {"EUC to SJIS", "\xB0\xA1", KANJI_SJIS, NEWLINE_NONE, "\x88\x9F"},
        {"JIS to SJIS", kToKanji + "0!" + kToAscii, KANJI_SJIS, NEWLINE_NONE, "\x88\x9F"},
        {"EUC to JIS", "\xB0\xA1", KANJI_JIS, NEWLINE_NONE, kToKanji + "0!" + kToAscii},
        {"JIS to JIS keeps the escapes", kToKanji + "0!" + kToAscii + "a", KANJI_JIS, NEWLINE_NONE,
         kToKanji + "0!" + kToAscii + "a"},

        // Detection.
        {"SJIS led by 0x81-0x9F kept, kana and 0xE0 leads included", kSjisSample, KANJI_SJIS,
         NEWLINE_NONE, kSjisSample},
        {"SJIS second byte 0x7F comes back as 0x80", "\x82\xA0\x88\x7F", KANJI_SJIS, NEWLINE_NONE,
         "\x82\xA0\x88\x80"},
        {"SJIS lead 0x80 is a character with a second byte 0x9F or more",
         std::string("\x82\xA0\x80\x9F\x80\x9E") + "A", KANJI_SJIS, NEWLINE_NONE,
         std::string("\x82\xA0\x80\x9F") + "A"},
        {"SJIS leads 0xF0 and up and second bytes 0xFD and up are dropped",
         "\x82\xA0\xF0\x9F\x82\xFD", KANJI_SJIS, NEWLINE_NONE, "\x82\xA0"},
        {"SJIS led by half-width kana is read as EUC", "\xB1\xB2", KANJI_SJIS, NEWLINE_NONE,
         "\x89\x51"},
        {"EUC led by 0x8E is read as SJIS", "\x8E\xB1", KANJI_SJIS, NEWLINE_NONE, "\x8E\xB1"},
        {"EUC kana after EUC decided", "\xA4\xA2\x8E\xB1", KANJI_SJIS, NEWLINE_NONE,
         "\x82\xA0\xB1"},
        {"EUC kana kept for EUC", "\xA4\xA2\x8E\xB1", KANJI_EUC, NEWLINE_NONE, "\xA4\xA2\x8E\xB1"},
        {"lead 0x80-0x9F switches EUC to SJIS", "\xA4\xA2\x88\x9F", KANJI_SJIS, NEWLINE_NONE,
         "\x82\xA0\x88\x9F"},
        {"undecided pairs default to EUC", "\xE0\xA1\xE0\xA2", KANJI_SJIS, NEWLINE_NONE,
         "\xE0\x9F\xE0\xA0"},
        {"second byte 0x40-0xA0 in the window decides SJIS", "\xE0\xA1\xE0\xA2\xE0\x40", KANJI_SJIS,
         NEWLINE_NONE, "\xE0\xA1\xE0\xA2\xE0\x40"},
        {"window holds 32 readings", Repeat("\xE0\xA1", 33) + "\xE0\x40", KANJI_SJIS, NEWLINE_NONE,
         Repeat("\xE0\x9F", 32) + "\xE0\xA1\xE0\x40"},
        {"window stores escapes as plain bytes", "\xE0\xA1" + kToKanji + "\xE0\xA2", KANJI_SJIS,
         NEWLINE_NONE, "\xE0\x9F" + kToKanji + "\xE0\xA0"},
        {"window drops a lead before a byte below 0x40", "\xE0\xA1\xE0\x30", KANJI_SJIS,
         NEWLINE_NONE, "\xE0\x9F\x30"},
        {"once the window has decided, a byte below 0x40 still completes a pair",
         "\xE0\xA1\xA4\x30", KANJI_SJIS, NEWLINE_NONE, "\xE0\x9F\x82\xAE"},
        {"outside the window such a pair is dropped", "\xA4\x30", KANJI_SJIS, NEWLINE_NONE, ""},
        {"invalid pair clears the decision", "\x82\xA0\xF0\x40\xB1", KANJI_SJIS, NEWLINE_NONE,
         "\x82\xA0"},
        {"detection runs again after an invalid pair", "\x82\xA0\xF0\x40\xB1\xB2", KANJI_SJIS,
         NEWLINE_NONE, "\x82\xA0\x89\x51"},
        {"JIS writer keeps the decision on an invalid pair", "\x82\xA0\xF0\x40\xB1\xB2", KANJI_JIS,
         NEWLINE_NONE, kToKanji + "\x24\x22" + kToKana + "12" + kToAscii},
        {"JIS writer switches to kanji even for an invalid pair", "a\xF0@b", KANJI_JIS,
         NEWLINE_NONE, "a" + kToKanji + kToAscii + "b"},

        // Leads without a usable second byte.
        {"lone lead at the end dropped", "A\x82", KANJI_SJIS, NEWLINE_NONE, "A"},
        {"lead and control byte dropped together", "\x82\nA", KANJI_SJIS, NEWLINE_NONE, "A"},
        {"JIS lead and ESC dropped together", kToKanji + "0" + kToAscii + "A", KANJI_SJIS,
         NEWLINE_NONE, "\x84\xC0"},

        // 7-bit JIS sets and shifts.
        {"kana set: space and controls stay bytes", kToKana + "1 2\n", KANJI_SJIS, NEWLINE_NONE,
         "\xB1 \xB2\n"},
        {"SO/SI kana", kSo + "12" + kSi + "A", KANJI_SJIS, NEWLINE_NONE,
         std::string("\xB1\xB2") + "A"},
        {"ESC ( I kana", kToKana + "12" + kToAscii + "A", KANJI_SJIS, NEWLINE_NONE,
         std::string("\xB1\xB2") + "A"},
        {"ESC ( I kana round trip", kToKana + "12" + kToAscii + "A", KANJI_JIS, NEWLINE_NONE,
         kToKana + "12" + kToAscii + "A"},
        {"kana to EUC", kSo + "1", KANJI_EUC, NEWLINE_NONE, "\x8E\xB1"},
        {"shift-out drops 0x60-0x7E", kSo + "1`~" + kSi, KANJI_SJIS, NEWLINE_NONE, "\xB1"},
        {"kana set after SI still reads kana", kToKana + kSi + "1", KANJI_SJIS, NEWLINE_NONE,
         "\xB1"},
        {"ESC $ @ and ESC $ ( B designate kanji", "\x1B$@0!\x1B$(B0!", KANJI_SJIS, NEWLINE_NONE,
         "\x88\x9F\x88\x9F"},

        // Escape sequences that are not ours.
        {"ESC $ x passes through", "\x1B$Qx", KANJI_SJIS, NEWLINE_NONE, "\x1B$Qx"},
        {"ESC $ ( x passes through", "\x1B$(Qx", KANJI_JIS, NEWLINE_NONE, "\x1B$(Qx"},
        {"ESC ( x passes x on by input set", kToKana + "\x1B(Z", KANJI_SJIS, NEWLINE_NONE,
         "\x1B(\xDA"},
        {"byte after ESC is never a lead", std::string("\x1B\xB1") + "A", KANJI_SJIS, NEWLINE_NONE,
         std::string("\x1B\xB1") + "A"},
        {"escape cut off by the end dropped", "A\x1B$(", KANJI_SJIS, NEWLINE_NONE, "A"},

        // Targets and line ends.
        {"unknown target", "abc", 3, NEWLINE_NONE, ""},
        {"CRLF", "a\r\nb\rc\nd", KANJI_SJIS, NEWLINE_CRLF, "a\r\nb\r\nc\r\nd"},
        {"CR", "a\r\nb\rc\nd\r", KANJI_SJIS, NEWLINE_CR, "a\rb\rc\rd\r"},
        {"LF", "a\r\nb\rc\nd\r", KANJI_EUC, NEWLINE_LF, "a\nb\nc\nd\n"},
        {"unknown line end means LF", "a\r\r\n", KANJI_SJIS, 7, "a\n\n"},
        {"held CR resolved before a kanji", "\r\x88\x9F", KANJI_SJIS, NEWLINE_CRLF, "\r\n\x88\x9F"},
        {"JIS line end leaves the kana set", kSo + "1\n", KANJI_JIS, NEWLINE_CRLF,
         kToKana + "1" + kToAscii + "\r\n"},
    };
    for (const KanjiCase& c : cases) {
        // A CR has to be held until the next byte is known, since CR LF is one line end and a lone
        // CR is one too. With "a\r\r\n" the first CR stands alone and the second joins the LF,
        // which makes two line ends and not three.
        std::string actual = ConvertKanjiCode(c.input, c.target, c.newline);
        // Compared as hex so that a failure prints readable bytes and no raw escapes or control
        // characters.
        EXPECT_EQ(Hex(actual), Hex(c.expected))
            << c.name << "\n  input: " << Hex(c.input) << "  target " << c.target << " newline "
            << c.newline;
    }
}

// ---------------------------------------------------------------------------
// Oracle: glibc's codecs on generated Japanese text.
//
// The detector guesses, a codec is told. The generated texts are the ones where
// the guess is bound to be right:
// - JIS X 0208 in EUC-JP never has a byte 0x80-0x9F and every second byte is
//   0xA1 or more, so the text is either decided as EUC-JP or never decided,
//   which also reads it as EUC-JP. Half-width katakana are left out: a 0x8E
//   before any deciding byte would read as Shift_JIS.
// - ISO-2022-JP is 7-bit; its escapes alone choose the sets.
// - The first non-ASCII character comes from rows 0x24-0x5E, whose Shift_JIS
//   lead is 0x82-0x9F, so Shift_JIS is decided at its first 8-bit byte; valid
//   Shift_JIS pairs never map outside the JIS range, so nothing withdraws it.

class CJapaneseText {
public:
    // Asks glibc for each code instead of carrying a table, so that the texts hold only characters
    // the oracle can convert.
    explicit CJapaneseText(uint32_t seed) : m_random(seed) {
        // Every JIS X 0208 code in the rows we draw from that glibc knows.
        for (int row = 0x24; row <= 0x74; ++row) {
            // Leaves out rows 0x26 to 0x2F, which keeps the two kana rows 0x24 and 0x25 and the
            // kanji rows from 0x30 on.
            if (row > 0x25 && row < 0x30) continue;
            for (int cell = 0x21; cell <= 0x7E; ++cell) {
                std::string euc{char(row | 0x80), char(cell | 0x80)};
                std::string sjis;
                // The split at row 0x5E follows the Shift_JIS lead: two JIS rows share a lead, row
                // 0x5E still has 0x9F, and row 0x5F jumps over the katakana range to 0xE0.
                if (Iconv("EUC-JP", "CP932", euc, sjis) && sjis.size() == 2) {
                    (row <= 0x5E ? m_early : m_late).push_back(euc);
                }
            }
        }
    }

    // An EUC-JP text of about `chars` characters.
    std::string MakeEuc(int chars) {
        std::string euc;
        bool japanese = false;
        for (int i = 0; i < chars; ++i) {
            // Of ten draws, three give ASCII. Before the first Japanese character the other seven
            // all go to m_early; after it, four go to m_early and three to m_late. A text may also
            // turn out to be pure ASCII.
            int kind = Pick(10);
            if (kind < 3) {
                // Gives 0x20 to 0x7E, the printable characters, so that no ESC, shift or line end
                // gets into the text by chance.
                euc += char(0x20 + Pick(0x5F));
            } else if (!japanese || kind < 7) {
                euc += m_early[Pick(int(m_early.size()))];
                // From here on late rows are allowed. An earlier one would put a lead of 0xE0 or
                // more first in the Shift_JIS text, which does not settle the encoding by itself.
                japanese = true;
            } else {
                euc += m_late[Pick(int(m_late.size()))];
            }
        }
        return euc;
    }

    // Returns 0 to n - 1, so n must be at least 1. All draws share one generator, so an added or
    // removed call changes every text made after it.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    // Guards against a system without these converters, where the lists would be short or empty.
    // At most 49 rows of 94 codes, 4606, can land in m_early and 22 rows, 2068, in m_late; the
    // limits lie a little lower because some codes are unassigned.
    bool HasCodes() const { return m_early.size() > 4000 && m_late.size() > 1900; }
    size_t Early() const { return m_early.size(); }
    size_t Late() const { return m_late.size(); }

private:
    // The seed makes a run repeatable. The engine's numbers are fixed by the standard but the
    // distribution's method is not, so another standard library may produce other texts.
    std::mt19937 m_random;
    std::vector<std::string> m_early;  // rows 0x24-0x5E: Shift_JIS lead 0x82-0x9F
    std::vector<std::string> m_late;   // rows 0x5F-0x74: Shift_JIS lead 0xE0-0xEA
};

TEST(ConvertKanjiCode, AgreesWithIconvInEveryDirection) {
    CJapaneseText gen(20240601);
    ASSERT_TRUE(gen.HasCodes()) << "glibc knows too few codes: " << gen.Early() << " "
                                << gen.Late();
    const char* const kTargetNames[] = {"JIS", "EUC", "SJIS"};
    for (int n = 0; n < 300; ++n) {
        // Relies on the three KANJI_ constants being 0, 1 and 2, as do the loops over from and to.
        // The order of kTargetNames matters for the messages alone.
        std::string text[3];  // indexed by target
        // Lengths run from 1 to 60 characters and each occurs five times in the 300 rounds.
        text[KANJI_EUC] = gen.MakeEuc(1 + n % 60);
        // Both other forms are made by glibc from the EUC text, so the converter is not checked
        // against its own output.
        ASSERT_TRUE(Iconv("EUC-JP", "CP932", text[KANJI_EUC], text[KANJI_SJIS]));
        ASSERT_TRUE(Iconv("EUC-JP", "ISO-2022-JP", text[KANJI_EUC], text[KANJI_JIS]));
        for (int from = 0; from < 3; ++from) {
            for (int to = 0; to < 3; ++to) {
                // All nine directions are tried. Where from equals to, the text must come back
                // unchanged, which shows that the detector recognised it.
                ASSERT_EQ(Hex(ConvertKanjiCode(text[from], to, NEWLINE_NONE)), Hex(text[to]))
                    << kTargetNames[from] << " to " << kTargetNames[to]
                    << "\n  input: " << Hex(text[from]);
            }
        }
    }
}

TEST(ConvertKanjiCode, KeepsShiftJisWithHalfWidthKatakana) {
    CJapaneseText gen(7);
    for (int n = 0; n < 200; ++n) {
        std::string euc = gen.MakeEuc(1 + n % 40);
        // Half-width katakana after the first character, where SJIS is decided.
        std::string withKana;
        size_t first = std::string::npos;
        // Finds the first byte with the high bit set. In a pure ASCII text first stays npos and no
        // katakana are added.
        for (size_t i = 0; i < euc.size() && first == std::string::npos; ++i) {
            if (static_cast<unsigned char>(euc[i]) >= 0x80) first = i;
        }
        for (size_t i = 0; i < euc.size(); ++i) {
            withKana += euc[i];
            // A katakana is inserted only after an ASCII byte, where no two-byte character can be
            // cut in half, and then in about half of the cases.
            if (first != std::string::npos && i > first &&
                static_cast<unsigned char>(euc[i]) < 0x80 && gen.Pick(2) == 0) {
                // In EUC a half-width katakana is 0x8E followed by 0xA1 to 0xDF, which is what
                // 0xA1 plus 0 to 62 gives. In Shift_JIS it becomes the second byte alone.
                withKana += "\x8E";
                withKana += char(0xA1 + gen.Pick(0x3F));
            }
        }
        std::string sjis;
        ASSERT_TRUE(Iconv("EUC-JP", "CP932", withKana, sjis));
        std::string firstJapanese;
        for (char c : sjis) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                firstJapanese = c;
                break;
            }
        }
        // Without a Japanese character there is nothing to detect, so such a text is left out.
        if (firstJapanese.empty()) continue;
        // These two checks are about the generated text and not the converter. If the first 8-bit
        // byte were outside this range, the detector might rightly choose EUC and the comparison
        // below would prove nothing.
        ASSERT_GE(static_cast<unsigned char>(firstJapanese[0]), 0x81);
        ASSERT_LE(static_cast<unsigned char>(firstJapanese[0]), 0x9F);
        // Source and target are the same, yet a misreading would still show: a katakana taken for
        // half of an EUC pair would come out as other bytes.
        EXPECT_EQ(Hex(ConvertKanjiCode(sjis, KANJI_SJIS, NEWLINE_NONE)), Hex(sjis));
    }
}

// Every JIS X 0208 code point, assigned or not, row by row: a row of 94
// characters in one text takes the converter's run loops (several pairs at a
// time where it can) and must read exactly as its characters do one by one.
TEST(ConvertKanjiCode, RunsReadLikeSingleCharacters) {
    const char* const kNames[] = {"JIS", "EUC", "SJIS"};
    for (int row = 0x21; row <= 0x7E; ++row) {
        std::string text[3];  // indexed by target, each led by a deciding character
        // The three openings are one character, JIS 24 22. The 0x82 settles Shift_JIS at once;
        // without it a row with leads from 0xE0 on could be taken for EUC.
        text[KANJI_EUC] = "\xA4\xA2";
        text[KANJI_SJIS] = "\x82\xA0";
        text[KANJI_JIS] = kToKanji + "$\"";
        for (int cell = 0x21; cell <= 0x7E; ++cell) {
            std::string euc{char(row | 0x80), char(cell | 0x80)};
            // The expected Shift_JIS text is built by the converter itself, one character per
            // call. The test thus compares long runs with single steps and does not check the
            // mapping, which is the job of the iconv test.
            std::string sjis = ConvertKanjiCode(euc, KANJI_SJIS, NEWLINE_NONE);
            // Unassigned codes must also give two bytes. A dropped or shortened pair would shift
            // the joined text and make the later mismatch hard to place.
            ASSERT_EQ(sjis.size(), 2u) << Hex(euc);
            text[KANJI_EUC] += euc;
            text[KANJI_SJIS] += sjis;
            text[KANJI_JIS] += {char(row), char(cell)};
        }
        // The JIS writer goes back to ASCII at the end of its output, so the text it is compared
        // with needs the same escape.
        text[KANJI_JIS] += kToAscii;
        for (int from = 0; from < 3; ++from) {
            for (int to = 0; to < 3; ++to) {
                ASSERT_EQ(Hex(ConvertKanjiCode(text[from], to, NEWLINE_NONE)), Hex(text[to]))
                    << kNames[from] << " to " << kNames[to] << ", row " << row;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Robustness over arbitrary bytes.

// The last of the writer's own designations. Bytes passed through from the
// input could imitate one, but for these seeded random inputs none does.
std::string LastDesignation(const std::string& out) {
    std::string last;
    // The bound leaves three bytes for each view. Output shorter than that, or without an escape,
    // gives an empty string, which means the writer stayed in ASCII throughout.
    for (size_t i = 0; i + 2 < out.size(); ++i) {
        std::string_view s(out.data() + i, 3);
        if (s == kToAscii || s == kToKanji || s == kToKana) last = s;
    }
    return last;
}

TEST(ConvertKanjiCode, SurvivesRandomBytes) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> anyByte(0, 255);
    // Bytes that steer the state machine, to reach its corners more often.
    const std::string steering =
        "\x1B$(BI@JH\x0E\x0F\r\n\x8E\x81\x9F\xA0\xA1\xDF\xE0\xEF\xF0\xFF\x21\x7E\x40";
    // Lengths 0 to 320 with 12 samples each make 3852 inputs, and each goes through 3 targets and
    // 4 line ends. The longer ones run well past the 32 readings the window can hold.
    for (int len = 0; len <= 320; ++len) {
        for (int sample = 0; sample < 12; ++sample) {
            // Samples 0 to 7 use evenly spread bytes and samples 8 to 11 the steering bytes.
            bool uniform = sample < 8;
            std::string in;
            for (int i = 0; i < len; ++i) {
                // A drawn zero is replaced by 1, because a zero byte ends the input and would cut
                // most long samples short.
                int b = uniform ? anyByte(random) : steering[anyByte(random) % steering.size()];
                in += char(b == 0 ? 1 : b);
            }
            // One sample per length does get a zero, in the middle: with 10 bytes it stands at
            // index 5 and the prefix is the first 5 bytes.
            if (sample == 0 && len > 2) in[len / 2] = '\0';
            std::string prefix = in.substr(0, in.find('\0'));
            for (int target = 0; target < 3; ++target) {
                for (int newline = 0; newline < 4; ++newline) {
                    std::string out = ConvertKanjiCode(in, target, newline);
                    // As a zero ends the input, none may reach the output either, whatever bytes a
                    // pair was mapped from.
                    ASSERT_EQ(out.find('\0'), std::string::npos) << Hex(in);
                    if (prefix.size() != in.size()) {
                        // Everything after the zero must have no effect, so the whole input and
                        // its prefix have to give the same output.
                        ASSERT_EQ(out, ConvertKanjiCode(prefix, target, newline)) << Hex(in);
                    }
                    // JIS output has to end in ASCII, or text appended to it would be read as
                    // kanji or katakana. Steered samples are left out because they are rich in
                    // ESC, $, ( and B, and sequences passed through could look like the writer's
                    // own.
                    if (target == KANJI_JIS && uniform) {
                        std::string last = LastDesignation(out);
                        ASSERT_TRUE(last.empty() || last == kToAscii) << Hex(in) << "\n"
                                                                      << Hex(out);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// MD5 and Base64.

std::string Hex(const uint8_t* bytes, size_t n) {
    // Lower case and no spaces, unlike the overload for strings above, because the published
    // digests below are written that way.
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

std::string HexDigest(CMD5& md5) {
    uint8_t digest[16];
    md5.Final(digest);
    return Hex(digest, sizeof digest);
}

std::string DigestHex(const void* data, size_t n) {
    CMD5 md5;
    // Update takes a 32-bit length, hence the cast; the inputs in these tests are at most 1000
    // bytes long.
    md5.Update(data, static_cast<uint32_t>(n));
    return HexDigest(md5);
}

TEST(MD5, KnownDigests) {
    // MD5 appends one byte 0x80 and an 8-byte length, and fills up to blocks of 64. With 55 bytes
    // this makes exactly 64, while 56 bytes need a second block, so an error in the padding shows
    // between these two rows.
    struct {
        std::string input;
        const char* hex;
    } const cases[] = {
        // RFC 1321, appendix A.5
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
        // Around the block end, where padding spills into an extra block.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DigestHex(c.input.data(), c.input.size()), c.hex) << c.input.size() << " bytes";
    }
}

TEST(MD5, PiecewiseUpdateEqualsOneCall) {
    std::string data;
    std::mt19937 random(1);
    for (int i = 0; i < 1000; ++i) data += char(random());
    std::string whole = DigestHex(data.data(), data.size());
    // The pieces are smaller than a block, just below, equal to and just above it, and longer than
    // two blocks, so that the buffering inside CMD5 meets partly filled, full and skipped buffers.
    for (size_t step : {1, 3, 7, 63, 64, 65, 130}) {
        CMD5 md5;
        // An update with no bytes must leave the state as it is.
        md5.Update(data.data(), 0);
        for (size_t i = 0; i < data.size(); i += step) {
            // The last piece is usually shorter: with steps of 130 it has 90 bytes, as seven full
            // pieces cover 910 of the 1000.
            md5.Update(data.data() + i, static_cast<uint32_t>(std::min(step, data.size() - i)));
        }
        EXPECT_EQ(HexDigest(md5), whole) << "pieces of " << step;
    }
}

std::string Sha1Hex(const std::vector<std::string_view>& pieces) {
    CSHA1 sha1;
    for (std::string_view piece : pieces) sha1.Update(piece);
    uint8_t digest[CSHA1::kDigestSize];
    sha1.Final(digest);
    return Hex(digest, sizeof digest);
}

TEST(SHA1, KnownDigests) {
    // The padding is sized as in MD5, so 55 bytes still fit one block and 56 do not. The same edge
    // comes one block later, where 119 bytes fill two blocks and 120 need a third.
    struct {
        std::string input;
        const char* hex;
    } const cases[] = {
        // RFC 3174, section 7.3
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // Around the block end, where padding spills into an extra block
        // (Python's hashlib).
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(57, 'a'), "f08f24908d682555111be7ff6f004e78283d989a"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
        {std::string(128, 'a'), "ad5b3fdbcb526778c2839d2f151ea753995e26a0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha1Hex({c.input}), c.hex) << c.input.size() << " bytes";
        // In pieces that straddle the blocks, with an empty one among them.
        std::string_view all(c.input);
        std::vector<std::string_view> pieces;
        // The piece sizes are 1, 3, 7, 15, 31, 63 and so on; i moves by the old step before the
        // step grows. For 65 bytes the pieces are 1, 3, 7, 15, 31 and 8, where substr cuts the
        // last one to what is left.
        for (size_t i = 0, step = 1; i < all.size(); i += step, step = step * 2 + 1)
            pieces.push_back(all.substr(i, step));
        // For the empty input this is the only piece, and the digest must still be that of no
        // data.
        pieces.insert(pieces.begin(), std::string_view());
        EXPECT_EQ(Sha1Hex(pieces), c.hex) << c.input.size() << " bytes in pieces";
    }
}

TEST(Base64, Rfc4648Vectors) {
    struct {
        const char* input;
        const char* text;
    } const cases[] = {{"", ""},
                       {"f", "Zg=="},
                       {"fo", "Zm8="},
                       {"foo", "Zm9v"},
                       {"foob", "Zm9vYg=="},
                       {"fooba", "Zm9vYmE="},
                       {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        int n = static_cast<int>(strlen(c.input));
        // Filled with 'x' so that a missing zero at the end would show in the string comparison.
        // Even for no input the buffer is not empty, since the size for 0 bytes is 50.
        std::vector<char> out(static_cast<size_t>(CBase64::GetEncodedSize(n)), 'x');
        int written = CBase64::Encode(reinterpret_cast<const uint8_t*>(c.input), n, out.data());
        // The returned count is the length of the text without its terminating zero.
        EXPECT_EQ(written, static_cast<int>(strlen(c.text))) << c.input;
        EXPECT_STREQ(out.data(), c.text);
    }
    // The 24 bits split into 62, 63, 62 and 63, which are the letters + and / in turn.
    const uint8_t high[] = {0xFB, 0xFF, 0xBF};  // the last two alphabet letters
    char out[64];
    CBase64::Encode(high, 3, out);
    EXPECT_STREQ(out, "+/+/");
    // 16 bytes encode to 24 characters and 0 bytes to none, so both expected sizes are the text
    // length plus 50.
    EXPECT_EQ(CBase64::GetEncodedSize(16), 74);
    EXPECT_EQ(CBase64::GetEncodedSize(0), 50);
}

// ---------------------------------------------------------------------------
// Password digest against the command-line tools.

std::string RunCommand(const std::string& command) {
    std::string out;
    // If the command cannot be started the result is empty, which then fails the comparison in the
    // test instead of ending the program.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // Called after the output has been read to its end; it waits for the command to finish.
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a command reads it. Writing by count keeps zero bytes.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// md5sum's hex digest turned into bytes, then base64.
std::string ToolDigest(std::string_view password, const std::filesystem::path& dir) {
    // The password goes through a file because it may hold a zero byte, which no command line can
    // carry.
    WriteFile(dir / "password", password);
    // md5sum prints the digest followed by a file name or a dash, so the first 32 characters are
    // kept.
    std::string hex = RunCommand("md5sum < '" + (dir / "password").string() + "'").substr(0, 32);
    // Base64 has to encode the 16 raw bytes. Encoding the hex text itself would give 44 characters
    // and not 24. Each two digits make one byte, so "d4" becomes 0xD4.
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    WriteFile(dir / "digest", raw);
    return RunCommand("base64 -w0 < '" + (dir / "digest").string() + "'");
}

TEST(PasswordDigest, EqualsMd5sumAndBase64) {
    // A writable array, because mkdtemp puts the name it chose in place of the X characters.
    char dirTemplate[] = "/tmp/morvalen-digest-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::filesystem::path dir(dirTemplate);
    // The last entry gives its length of 10 explicitly, as otherwise the string would end at the
    // zero. It shows that the digest covers the bytes behind a zero as well.
    const std::string passwords[] = {"",
                                     "secret",
                                     "Secret",
                                     "\x83\x70\x83\x58\x83\x8F\x81\x5B\x83\x68",  // Shift_JIS
                                     std::string(100, 'z'),
                                     std::string("nul\0inside", 10)};
    for (const std::string& password : passwords) {
        std::string digest = MakePasswordDigest(password);
        // 16 bytes are five groups of three and one byte left over: six groups of four characters,
        // 24 in all, with the last group padded by "==".
        EXPECT_EQ(digest.size(), 24u);
        EXPECT_EQ(digest.substr(22), "==");
        EXPECT_EQ(digest, ToolDigest(password, dir)) << Hex(password);
    }
    // The digest is taken from the bytes as they are, so upper and lower case must not be treated
    // alike.
    EXPECT_NE(MakePasswordDigest("secret"), MakePasswordDigest("Secret"));
    std::filesystem::remove_all(dir);
}

TEST(PasswordDigest, SameForEveryClientEncodingAfterConversion) {
    // The same two characters in three encodings: JIS 25 51 25 39 is "%Q%9", and setting the high
    // bits gives the EUC bytes A5 D1 A5 B9.
    const std::string sjis = "\x83\x70\x83\x58";  // パス
    const std::string euc = "\xA5\xD1\xA5\xB9";
    const std::string jis = kToKanji + "%Q%9" + kToAscii;
    std::string expected = MakePasswordDigest(sjis);
    // The digest sees only bytes, so the password has to be brought to Shift_JIS first; the three
    // byte strings would otherwise give three different digests for one password.
    EXPECT_EQ(MakePasswordDigest(ConvertKanjiCode(euc, KANJI_SJIS, NEWLINE_NONE)), expected);
    EXPECT_EQ(MakePasswordDigest(ConvertKanjiCode(jis, KANJI_SJIS, NEWLINE_NONE)), expected);
}

}  // namespace

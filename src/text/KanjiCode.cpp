// The converter is a scanner that produces readings (a lone byte, a katakana
// code, or a lead with its second byte), a decoder that turns 8-bit readings
// into JIS row/cell pairs, an optional line-end stage, and a writer per target.
// All four are inlined into one loop per (target, line-end) combination so that
// no byte pays for an indirect call.
#include "text/KanjiCode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int kEsc = 0x1B;
constexpr int kSo = 0x0E;
constexpr int kSi = 0x0F;
constexpr int kCr = 0x0D;
constexpr int kLf = 0x0A;

enum : uint8_t { SET_ASCII, SET_KANJI, SET_KANA };

// Output room guaranteed before each scanner step; one step writes at most
// about 16 bytes (a held CR resolved as CR LF, a set switch and an unrecognised
// escape sequence passed through).
constexpr ptrdiff_t kStepRoom = 32;
constexpr int kWindowReadings = 32;

template <int Target, bool LineEnds>
class CKanjiConverter {
public:
    CKanjiConverter(std::string_view text, int newline, std::string& out)
        : m_pIn(reinterpret_cast<const uint8_t*>(text.data())),
          m_pInEnd(m_pIn + text.size()),
          m_nNewline(newline),
          m_strOut(out) {
        size_t n = text.size();
        m_strOut.resize(n + kStepRoom + (kCompact ? 0 : n / 4));
        Rebase(0);
    }

    void Run() {
        int lead = -1;  // pending first byte of a two-byte character
        for (;;) {
            Reserve(kStepRoom);
            int c = Next();
            if (c == 0) break;

            if (lead >= 0) {
                int p = lead;
                lead = -1;
                if (p < 0x80) {  // JIS kanji row byte
                    if (c > 0x20 && c != 0x7F) PassPair(p, c);
                } else if (m_bDecided) {
                    if (c >= 0x40) PassPair(p, c);
                } else if (c >= 0xA1) {
                    // Both EUC-JP and Shift_JIS could have written this pair.
                    if (!LookAhead(p, c)) break;
                } else if (c >= 0x40) {  // only Shift_JIS has such a second byte
                    Decide(true);
                    PassPair(p, c);
                }
                continue;
            }

            if (c >= 0x80) {
                if (!m_bDecided) {
                    if (c <= 0x9F) {
                        Decide(true);
                    } else if (c <= 0xDF) {
                        Decide(false);
                    }
                    lead = c;
                } else if (m_bSjisDecoder) {
                    if (c >= 0xA0 && c <= 0xDF) {
                        PassKana(c & 0x7F);
                    } else {
                        lead = c;
                    }
                } else if (c == 0x8E) {  // EUC-JP single shift to JIS X 0201 katakana
                    int d = Next();
                    if (d == 0) break;
                    if (d >= 0xA0 && d <= 0xDF) PassKana(d & 0x7F);
                } else {
                    // A lead EUC-JP never uses: the text was Shift_JIS after all.
                    if (c <= 0x9F) m_bSjisDecoder = true;
                    lead = c;
                }
                continue;
            }

            if (c == kSo) {
                m_bShiftOut = true;
            } else if (c == kSi) {
                m_bShiftOut = false;
            } else if (c == kEsc) {
                if (!Escape()) break;
            } else if (c <= 0x20 || c == 0x7F) {
                Single(c);
            } else if (m_bShiftOut) {
                if (c <= 0x5F) PassKana(c);
            } else if (m_nInputSet == SET_KANJI) {
                lead = c;
            } else if (m_nInputSet == SET_KANA) {
                Kana(c);
            } else {
                Single(c);
                CopyPlainRun();
            }
        }
        // A lead still pending here has lost its second byte and is dropped.
        End();
        m_strOut.resize(static_cast<size_t>(m_pOut - m_pBase));
    }

private:
    // Shift_JIS output without CR LF line ends is never longer than the input
    // read so far, so a buffer of the input's size never grows. The other
    // modes write up to five bytes for one (escape sequences, CR LF).
    static constexpr bool kCompact = Target == KANJI_SJIS && !LineEnds;
    static constexpr ptrdiff_t kMaxGrowth = kCompact ? 1 : 5;

    int Next() { return m_pIn < m_pInEnd ? *m_pIn++ : 0; }

    // ---- output buffer -------------------------------------------------

    void Rebase(size_t used) {
        m_pBase = m_strOut.data();
        m_pOut = m_pBase + used;
        m_pLimit = m_pBase + m_strOut.size();
    }

    void Reserve(ptrdiff_t n) {
        if (m_pLimit - m_pOut < n) Grow(n);
    }

    [[gnu::noinline]] void Grow(ptrdiff_t n) {
        size_t used = static_cast<size_t>(m_pOut - m_pBase);
        m_strOut.resize(std::max(m_strOut.size() * 2, used + static_cast<size_t>(n)));
        Rebase(used);
    }

    void Put(int b) { *m_pOut++ = static_cast<char>(b); }

    // The common case of chat text: printable ASCII with nothing pending comes
    // out as it is in every target, so copy the run without the state machine.
    void CopyPlainRun() {
        ptrdiff_t room = (m_pLimit - m_pOut) - kStepRoom;
        ptrdiff_t avail = m_pInEnd - m_pIn;
        if (room <= 0 || avail <= 0) return;
        const uint8_t* p = m_pIn;
        const uint8_t* stop = p + std::min(room, avail);
        char* o = m_pOut;
        while (p < stop && *p >= 0x20 && *p < 0x7F) *o++ = static_cast<char>(*p++);
        m_pIn = p;
        m_pOut = o;
    }

    // ---- scanner helpers ----------------------------------------------

    void Decide(bool sjis) {
        m_bDecided = true;
        m_bSjisDecoder = sjis;
    }

    void Designate(uint8_t set, bool shiftOut) {
        m_nInputSet = set;
        m_bShiftOut = shiftOut;
    }

    // Reads the rest of an escape sequence; false when the input ended in it.
    bool Escape() {
        int b1 = Next();
        if (b1 == 0) return false;
        if (b1 == '$') {
            int b2 = Next();
            if (b2 == 0) return false;
            if (b2 == '@' || b2 == 'B') {
                Designate(SET_KANJI, false);
                return true;
            }
            if (b2 == '(') {
                int b3 = Next();
                if (b3 == 0) return false;
                if (b3 == '@' || b3 == 'B') {
                    Designate(SET_KANJI, false);
                    return true;
                }
                Single(kEsc);
                Single('$');
                Single('(');
                Single(b3);
                return true;
            }
            Single(kEsc);
            Single('$');
            Single(b2);
            return true;
        }
        if (b1 == '(') {
            int b2 = Next();
            if (b2 == 0) return false;
            if (b2 == 'I') {
                Designate(SET_KANA, true);
                return true;
            }
            if (b2 == 'B' || b2 == 'J' || b2 == 'H') {
                Designate(SET_ASCII, false);
                return true;
            }
            Single(kEsc);
            Single('(');
            PassLone(b2);
            return true;
        }
        Single(kEsc);
        PassLone(b1);
        return true;
    }

    // Entered with a pair of bytes 0xA1 or more while nothing has decided the
    // encoding: reads up to 32 readings ahead for a byte that settles it, then
    // decodes them all with the outcome. False when the input ended meanwhile.
    bool LookAhead(int p, int c) {
        uint8_t window[kWindowReadings * 2];  // lead (0 for a lone byte), byte
        int n = 0;
        window[n * 2] = static_cast<uint8_t>(p);
        window[n * 2 + 1] = static_cast<uint8_t>(c);
        ++n;
        ptrdiff_t stored = 2;  // bytes, the output is measured against them
        int q = 0;
        bool more = true;
        for (;;) {
            int b = Next();
            if (b == 0) {
                more = false;
                break;
            }
            if (q != 0) {
                if (!m_bDecided && b <= 0xA0) {
                    if (b >= 0x40) {
                        Decide(true);
                    } else {
                        q = 0;
                    }
                }
            } else if (b >= 0x80) {
                if (b <= 0x9F) {
                    Decide(true);
                } else if (b <= 0xDF) {
                    Decide(false);
                }
                q = b;
                continue;
            }
            window[n * 2] = static_cast<uint8_t>(q);
            window[n * 2 + 1] = static_cast<uint8_t>(b);
            ++n;
            stored += q != 0 ? 2 : 1;
            if (n == kWindowReadings || m_bDecided) break;
            q = 0;
        }
        Reserve(stored * kMaxGrowth + kStepRoom);
        for (int i = 0; i < n; ++i) {
            int l = window[i * 2];
            int b = window[i * 2 + 1];
            if (l == 0) {
                Single(b);
            } else {
                DecodePair(l, b);
            }
        }
        return more;
    }

    // ---- passing readings on by input set -------------------------------

    void PassLone(int c) {
        if (m_nInputSet == SET_KANA && c > 0x20 && c != 0x7F) {
            Kana(c);
        } else {
            Single(c);
        }
    }

    void PassKana(int k) { Kana(k); }

    void PassPair(int p, int c) {
        if (m_nInputSet == SET_ASCII) {
            DecodePair(p, c);
        } else if (m_nInputSet == SET_KANJI) {
            Pair(p, c);
        } else {
            Kana(c);
        }
    }

    // ---- decoders ---------------------------------------------------------

    void DecodePair(int s1, int s2) {
        if (!m_bSjisDecoder) {
            Pair(s1 & 0x7F, s2 & 0x7F);
            return;
        }
        int j1 = s1 <= 0x9F ? 2 * s1 - 0xE1 : 2 * s1 - 0x161;
        int j2;
        if (s2 >= 0x9F) {
            ++j1;
            j2 = s2 - 0x7E;
        } else {
            j2 = s2 <= 0x7F ? s2 - 0x1F : s2 - 0x20;
        }
        Pair(j1, j2);
    }

    // ---- line-end stage -------------------------------------------------

    void ReleaseCr() {
        if constexpr (LineEnds) {
            if (m_bHeldCr) {
                m_bHeldCr = false;
                LineEnd();
            }
        }
    }

    void LineEnd() {
        if (m_nNewline == NEWLINE_CRLF) {
            WriteSingle(kCr);
            WriteSingle(kLf);
        } else if (m_nNewline == NEWLINE_CR) {
            WriteSingle(kCr);
        } else {
            WriteSingle(kLf);
        }
    }

    void Single(int b) {
        if constexpr (LineEnds) {
            if (m_bHeldCr) {
                m_bHeldCr = false;
                LineEnd();
                if (b == kLf) return;  // CR LF is one line end
            }
            if (b == kCr) {
                m_bHeldCr = true;
                return;
            }
            if (b == kLf) {
                LineEnd();
                return;
            }
        }
        WriteSingle(b);
    }

    void Kana(int k) {
        ReleaseCr();
        WriteKana(k);
    }

    void Pair(int j1, int j2) {
        ReleaseCr();
        WritePair(j1, j2);
    }

    void End() {
        Reserve(kStepRoom);
        ReleaseCr();
        if constexpr (Target == KANJI_JIS) SwitchTo(SET_ASCII);
    }

    // ---- writers ------------------------------------------------------------

    void SwitchTo(uint8_t set) {
        if (m_nOutputSet == set) return;
        m_nOutputSet = set;
        Put(kEsc);
        if (set == SET_KANJI) {
            Put('$');
            Put('B');
        } else {
            Put('(');
            Put(set == SET_KANA ? 'I' : 'B');
        }
    }

    void WriteSingle(int b) {
        if constexpr (Target == KANJI_JIS) SwitchTo(SET_ASCII);
        Put(b);
    }

    void WriteKana(int k) {
        if constexpr (Target == KANJI_SJIS) {
            Put(k | 0x80);
        } else if constexpr (Target == KANJI_EUC) {
            Put(0x8E);
            Put(k | 0x80);
        } else {
            SwitchTo(SET_KANA);
            Put(k);
        }
    }

    static bool IsJisByte(int j) { return static_cast<unsigned>(j - 0x20) <= 0x7E - 0x20; }

    void WritePair(int j1, int j2) {
        bool valid = IsJisByte(j1) && IsJisByte(j2);
        if constexpr (Target == KANJI_JIS) {
            SwitchTo(SET_KANJI);
            if (valid) {
                Put(j1);
                Put(j2);
            }
        } else if (!valid) {
            // Whatever decided the encoding was probably wrong: look again.
            m_bDecided = false;
        } else if constexpr (Target == KANJI_EUC) {
            Put(j1 | 0x80);
            Put(j2 | 0x80);
        } else {
            Put(((j1 - 1) >> 1) + (j1 <= 0x5E ? 0x71 : 0xB1));
            if (j1 & 1) {
                Put(j2 + (j2 >= 0x60 ? 0x20 : 0x1F));
            } else {
                Put(j2 + 0x7E);
            }
        }
    }

    const uint8_t* m_pIn;
    const uint8_t* m_pInEnd;
    int m_nNewline;
    std::string& m_strOut;
    char* m_pBase = nullptr;
    char* m_pOut = nullptr;
    char* m_pLimit = nullptr;

    bool m_bDecided = false;
    bool m_bSjisDecoder = false;  // else the EUC decoder
    bool m_bShiftOut = false;
    bool m_bHeldCr = false;
    uint8_t m_nInputSet = SET_ASCII;
    uint8_t m_nOutputSet = SET_ASCII;  // JIS target only
};

template <int Target>
void Convert(std::string_view text, int newline, std::string& out) {
    if (newline == NEWLINE_NONE) {
        CKanjiConverter<Target, false>(text, newline, out).Run();
    } else {
        CKanjiConverter<Target, true>(text, newline, out).Run();
    }
}

}  // namespace

std::string ConvertKanjiCode(std::string_view text, int target, int newline) {
    std::string out;
    switch (target) {
        case KANJI_JIS:
            Convert<KANJI_JIS>(text, newline, out);
            break;
        case KANJI_EUC:
            Convert<KANJI_EUC>(text, newline, out);
            break;
        case KANJI_SJIS:
            Convert<KANJI_SJIS>(text, newline, out);
            break;
        default:
            break;
    }
    return out;
}

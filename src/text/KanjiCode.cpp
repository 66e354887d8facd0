// The converter is a scanner that produces readings (a lone byte, a katakana
// code, or a lead with its second byte), a decoder that turns 8-bit readings
// into JIS row/cell pairs, an optional line-end stage, and a writer per target.
// All four are inlined into one loop per (target, line-end) combination so that
// no byte pays for an indirect call, and runs of the common cases (ASCII, pairs
// in the decided encoding, JIS kanji) skip the general loop altogether.
#include "text/KanjiCode.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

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

// ---- four JIS pairs at a time ------------------------------------------------
//
// In a run of two-byte characters the Shift_JIS writer's arithmetic is done on
// eight bytes in a 64-bit word: one pair per 16-bit lane, row byte first
// (little-endian: the low byte), and no lane ever carries into the next.

constexpr bool kSwar = std::endian::native == std::endian::little;
constexpr uint64_t kLanes = 0x0001000100010001;  // 1 in every row byte
constexpr uint64_t kBytes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

[[gnu::always_inline]] inline uint64_t Load8(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Every byte from 0x21 to 0x7E: no bit 7 in the bytes, in the bytes plus one,
// nor in the complement of the bytes plus 0x5F. One branch for the caller.
[[gnu::always_inline]] inline bool IsJisQuad(uint64_t w) {
    return ((w | (w + kBytes) | ~(w + 0x5F * kBytes)) & kHighBits) == 0;
}

// Every byte from 0xA1 to 0xFE.
[[gnu::always_inline]] inline bool IsEucQuad(uint64_t w) {
    uint64_t y = w & ~kHighBits;
    return ((~w | (y + kBytes) | ~(y + 0x5F * kBytes)) & kHighBits) == 0;
}

// The four pairs of a JIS quad in Shift_JIS, as PutPair writes them.
[[gnu::always_inline]] inline uint64_t JisQuadToSjis(uint64_t y) {
    uint64_t rows = y & (0xFF * kLanes);
    uint64_t cells = y & (0xFF00 * kLanes);
    // ((j1 - 1) >> 1) + 0x71, and 0x40 more from row 0x5F on
    uint64_t s1 = (((rows - kLanes) >> 1) & (0xFF * kLanes)) + 0x71 * kLanes;
    s1 += ((rows + 0x21 * kLanes) & kHighBits) >> 1;
    // j2 + 0x7E; for odd rows 0x5F less, or 0x5E less from cell 0x60 on
    uint64_t odd = (y & kLanes) << 8;
    uint64_t oddCells = (odd << 8) - odd;  // 0xFF00 in the lanes of odd rows
    uint64_t from60 = ((cells + 0x2000 * kLanes) & kHighBits) >> 7;
    uint64_t s2 = cells + 0x7E00 * kLanes - ((0x5F00 * kLanes - from60) & oddCells);
    return s1 | s2;
}

template <int Target, bool LineEnds>
class CKanjiConverter {
public:
    CKanjiConverter(std::string_view text, int newline)
        : m_pIn(reinterpret_cast<const uint8_t*>(text.data())),
          m_pInEnd(m_pIn + text.size()),
          m_nNewline(newline),
          m_strOut(text.size() + kStepRoom + (kCompact ? 0 : text.size() / 4), '\0') {
        Rebase(0);
    }

    std::string Run() {
        int lead = -1;  // pending first byte of a two-byte character
        for (;;) {
            if (lead < 0 && !m_bShiftOut && !(LineEnds && m_bHeldCr)) FastRun();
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
            }
        }
        // A lead still pending here has lost its second byte and is dropped.
        End();
        m_strOut.resize(static_cast<size_t>(m_pOut - m_pBase));
        return std::move(m_strOut);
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

    // ---- fast paths ---------------------------------------------------------
    //
    // Almost all chat text is printable ASCII and pairs in an encoding already
    // decided, or JIS kanji. These loops convert such runs with the state in
    // registers and stop, without consuming it, at the first byte that needs
    // more (a control byte, ESC, SO, SI, a change of decoder, a pair that
    // would be dropped); the general loop then takes that byte as usual.

    void FastRun() {
        for (;;) {
            if (m_nInputSet == SET_ASCII) {
                if (m_bDecided) {
                    if (m_bSjisDecoder) {
                        FastAscii<2>();
                    } else {
                        FastAscii<1>();
                    }
                } else {
                    FastAscii<0>();
                    // A first 8-bit byte below 0xE0 decides the encoding as
                    // the general loop would; as a lead in the decided text
                    // it then reads the same.
                    if (m_pIn < m_pInEnd && *m_pIn >= 0x80 && *m_pIn <= 0xDF) {
                        Decide(*m_pIn <= 0x9F);
                        continue;
                    }
                }
            } else if (m_nInputSet == SET_KANJI) {
                FastKanji();
            } else {
                return;
            }
            if (!TakeDesignation()) return;
        }
    }

    // ISO-2022-JP text switches sets every few characters; the two common
    // designations are taken here rather than in the general loop.
    bool TakeDesignation() {
        if (m_pInEnd - m_pIn < 3 || m_pIn[0] != kEsc) return false;
        int b1 = m_pIn[1];
        int b2 = m_pIn[2];
        if (b1 == '$' && (b2 == 'B' || b2 == '@')) {
            m_nInputSet = SET_KANJI;
        } else if (b1 == '(' && (b2 == 'B' || b2 == 'J' || b2 == 'H')) {
            m_nInputSet = SET_ASCII;
        } else {
            return false;
        }
        m_pIn += 3;  // shift-out is clear here, and these designations keep it so
        return true;
    }

    // Decoder 0: nothing decided (ASCII only), 1: EUC, 2: Shift_JIS. A run of
    // ASCII and a run of two-byte characters each get a loop of their own, so
    // that a branch mispredicts only where the kind of text changes.
    template <int Decoder>
    void FastAscii() {
        const uint8_t* in = m_pIn;
        const uint8_t* const end = m_pInEnd;
        char* o = m_pOut;
        for (;;) {
            const uint8_t* start = in;
            while (in < end) {
                if constexpr (!kCompact) EnsureRoom(o);
                unsigned c = *in;
                if (c - 0x20 > 0x7E - 0x20) break;
                PutSingle(o, c);
                ++in;
            }
            if constexpr (Decoder == 0) break;
            while (end - in >= 2) {
                if constexpr (!kCompact) EnsureRoom(o);
                unsigned c = in[0];
                unsigned d = in[1];
                if constexpr (Decoder == 1) {
                    if constexpr (Target == KANJI_SJIS && kSwar) {
                        if (end - in >= 8 && IsEucQuad(Load8(in))) {
                            uint64_t sjis = JisQuadToSjis(Load8(in) & ~kHighBits);
                            std::memcpy(o, &sjis, 8);
                            o += 8;
                            in += 8;
                            continue;
                        }
                    }
                    // Proper EUC-JP only; the rare odd pair goes the long way.
                    if (((c - 0xA1 <= 0xFE - 0xA1) & (d - 0xA1 <= 0xFE - 0xA1)) == 0) break;
                    PutPair(o, int(c) - 0x80, int(d) - 0x80);
                    in += 2;
                } else {
                    if (c - 0xA0 <= 0xDF - 0xA0) {
                        PutKana(o, c & 0x7F);
                        ++in;
                        continue;
                    }
                    if constexpr (Target == KANJI_SJIS) {
                        // Decoding and encoding again give back the same bytes
                        // for leads 0x81-0x9F and 0xE0-0xEF with a second byte
                        // 0x40 to 0xFC, except that 0x7F comes out as 0x80.
                        // One branch: both lead ranges are common.
                        bool same = (d - 0x40 <= 0xFC - 0x40) &
                                    ((c - 0x81 <= 0x9F - 0x81) | (c - 0xE0 <= 0xEF - 0xE0));
                        if (!same) break;
                        o[0] = static_cast<char>(c);
                        o[1] = static_cast<char>(d + (d == 0x7F));
                        o += 2;
                    } else {
                        if (c < 0x80 || d < 0x40) break;
                        int j1, j2;
                        SjisToJis(int(c), int(d), j1, j2);
                        if (!IsJisPair(j1, j2)) break;
                        PutPair(o, j1, j2);
                    }
                    in += 2;
                }
            }
            if (in == start) break;  // neither kind: the general loop decides
        }
        m_pIn = in;
        m_pOut = o;
    }

    void EnsureRoom(char*& o) {
        if (m_pLimit - o < 16) {
            m_pOut = o;
            Grow(16);
            o = m_pOut;
        }
    }

    void FastKanji() {
        const uint8_t* in = m_pIn;
        const uint8_t* const end = m_pInEnd;
        char* o = m_pOut;
        while (end - in >= 2) {
            if constexpr (!kCompact) EnsureRoom(o);
            if constexpr (Target == KANJI_SJIS && kSwar) {
                if (end - in >= 8 && IsJisQuad(Load8(in))) {
                    uint64_t sjis = JisQuadToSjis(Load8(in));
                    std::memcpy(o, &sjis, 8);
                    o += 8;
                    in += 8;
                    continue;
                }
            }
            unsigned j1 = in[0];
            unsigned j2 = in[1];
            if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E) break;
            PutPair(o, int(j1), int(j2));
            in += 2;
        }
        m_pIn = in;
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

    // j1 = 2 * s1 - (0xE1 up to lead 0x9F, else 0x161), one more from second
    // byte 0x9F on; j2 = s2 - (0x1F up to 0x7F, 0x20 up to 0x9E, else 0x7E).
    // Signed, so that bytes outside Shift_JIS fall outside the JIS range and
    // the writer drops them. Without branches: in Japanese text the row parity
    // and the cell ranges that they would test are close to random.
    static void SjisToJis(int s1, int s2, int& j1, int& j2) {
        int late = s2 >= 0x9F;  // the even row of the lead's two
        j1 = 2 * s1 - 0xE1 - ((s1 > 0x9F) << 7) + late;
        j2 = s2 - 0x1F - (s2 > 0x7F) - (-late & 0x5E);
    }

    void DecodePair(int s1, int s2) {
        if (!m_bSjisDecoder) {
            Pair(s1 & 0x7F, s2 & 0x7F);
            return;
        }
        int j1, j2;
        SjisToJis(s1, s2, j1, j2);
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
        WriteEnd();
    }

    // ---- writers ------------------------------------------------------------
    //
    // The Put* primitives write through a pointer held in a register by the
    // caller: stores through the member would make every byte reload it.

    void SwitchTo(char*& o, uint8_t set) {
        if (m_nOutputSet == set) return;
        m_nOutputSet = set;
        o[0] = kEsc;
        if (set == SET_KANJI) {
            o[1] = '$';
            o[2] = 'B';
        } else {
            o[1] = '(';
            o[2] = set == SET_KANA ? 'I' : 'B';
        }
        o += 3;
    }

    void PutSingle(char*& o, int b) {
        if constexpr (Target == KANJI_JIS) SwitchTo(o, SET_ASCII);
        *o++ = static_cast<char>(b);
    }

    void PutKana(char*& o, int k) {
        if constexpr (Target == KANJI_SJIS) {
            *o++ = static_cast<char>(k | 0x80);
        } else if constexpr (Target == KANJI_EUC) {
            o[0] = static_cast<char>(0x8E);
            o[1] = static_cast<char>(k | 0x80);
            o += 2;
        } else {
            SwitchTo(o, SET_KANA);
            *o++ = static_cast<char>(k);
        }
    }

    static bool IsJisByte(int j) { return static_cast<unsigned>(j - 0x20) <= 0x7E - 0x20; }
    static bool IsJisPair(int j1, int j2) { return IsJisByte(j1) && IsJisByte(j2); }

    // A valid pair only.
    void PutPair(char*& o, int j1, int j2) {
        if constexpr (Target == KANJI_JIS) {
            SwitchTo(o, SET_KANJI);
            o[0] = static_cast<char>(j1);
            o[1] = static_cast<char>(j2);
        } else if constexpr (Target == KANJI_EUC) {
            o[0] = static_cast<char>(j1 | 0x80);
            o[1] = static_cast<char>(j2 | 0x80);
        } else {
            // Branch-free for the reason given at SjisToJis. For a valid pair
            // this is s1 = ((j1 - 1) >> 1) + (0x71 or 0xB1), s2 = j2 + 0x1F
            // (+1 from 0x60 on) for odd j1 and j2 + 0x7E for even j1.
            unsigned u1 = static_cast<unsigned>(j1);
            unsigned u2 = static_cast<unsigned>(j2);
            o[0] = static_cast<char>(((u1 + 0xE1) >> 1) + ((u1 > 0x5E) << 6));
            o[1] = static_cast<char>(u2 + 0x7E - (-(u1 & 1) & (0x5F - (u2 >= 0x60))));
        }
        o += 2;
    }

    void WriteSingle(int b) { PutSingle(m_pOut, b); }
    void WriteKana(int k) { PutKana(m_pOut, k); }

    void WritePair(int j1, int j2) {
        if (IsJisPair(j1, j2)) {
            PutPair(m_pOut, j1, j2);
        } else if constexpr (Target == KANJI_JIS) {
            SwitchTo(m_pOut, SET_KANJI);
        } else {
            // Whatever decided the encoding was probably wrong: look again.
            m_bDecided = false;
        }
    }

    void WriteEnd() {
        if constexpr (Target == KANJI_JIS) SwitchTo(m_pOut, SET_ASCII);
    }

    const uint8_t* m_pIn;
    const uint8_t* m_pInEnd;
    int m_nNewline;
    std::string m_strOut;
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
std::string Convert(std::string_view text, int newline) {
    if (newline == NEWLINE_NONE) return CKanjiConverter<Target, false>(text, newline).Run();
    return CKanjiConverter<Target, true>(text, newline).Run();
}

}  // namespace

std::string ConvertKanjiCode(std::string_view text, int target, int newline) {
    switch (target) {
        case KANJI_JIS:
            return Convert<KANJI_JIS>(text, newline);
        case KANJI_EUC:
            return Convert<KANJI_EUC>(text, newline);
        case KANJI_SJIS:
            return Convert<KANJI_SJIS>(text, newline);
        default:
            return std::string();
    }
}

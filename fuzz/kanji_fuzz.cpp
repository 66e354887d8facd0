// ConvertKanjiCode against a plain, byte-at-a-time model of the converter
// (no fast paths, no look-ahead tricks), for every target and line-end
// option; plus the properties a caller relies on: no zero byte in the
// output, JIS output that ends in the ASCII set, and Shift_JIS output that
// is proper Shift_JIS converting to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/KanjiCode.h"

namespace {

// ---- the model ---------------------------------------------------------------

class CModel {
public:
    CModel(std::string_view text, int target, int newline)
        : m_in(text), m_nTarget(target), m_nNewline(newline) {}

    // Reads the text a byte at a time: each byte is either finished at once or kept in lead until
    // its partner arrives, then goes through PassOn, Decode, Stage and Write. A target outside 0
    // to 2 gives an empty result. A lead still waiting when the text ends is dropped, but Stage
    // still gets E_END.
    std::string Run() {
        if (m_nTarget < 0 || m_nTarget > 2) return "";
        int lead = -1;
        for (;;) {
            int c = Next();
            if (c == 0) break;
            if (lead >= 0) {
                int p = lead;
                lead = -1;
                // A lead below 0x80 was read in the 7-bit kanji set. If a control, space or DEL
                // follows it, both bytes are lost, so the check has to come before the pair is
                // passed on.
                if (p < 0x80) {
                    if (c > 0x20 && c != 0x7F) PassOn(R_PAIR, p, c);
                } else if (m_bDecided) {
                    if (c >= 0x40) PassOn(R_PAIR, p, c);
                } else if (c >= 0xA1) {
                    // An undecided lead here is 0xE0 or above, and with a second byte from 0xA1 up
                    // the pair fits both EUC and Shift_JIS. Window reads ahead for the answer;
                    // false means the text ended there.
                    if (!Window(p, c)) break;
                } else if (c >= 0x40) {
                    // A second byte from 0x40 to 0xA0 cannot belong to an EUC pair, so it settles
                    // Shift_JIS. Below 0x40 both bytes are dropped and the question stays open.
                    m_bDecided = true;
                    m_bSjis = true;
                    PassOn(R_PAIR, p, c);
                }
                continue;
            }
            if (c >= 0x80) {
                if (!m_bDecided) {
                    // The first 8-bit byte may settle the code alone: 0x80-0x9F means Shift_JIS,
                    // 0xA0-0xDF means EUC, and from 0xE0 up it stays open until the second byte.
                    // In each case the byte is kept as a lead.
                    if (c <= 0x9F) {
                        m_bDecided = true;
                        m_bSjis = true;
                    } else if (c <= 0xDF) {
                        m_bDecided = true;
                        m_bSjis = false;
                    }
                    lead = c;
                } else if (m_bSjis && c >= 0xA0 && c <= 0xDF) {
                    PassOn(R_KANA, 0, c & 0x7F);
                } else if (c == 0x8E && !m_bSjis) {
                    // In EUC 0x8E announces one katakana byte, so 8E B1 becomes katakana 0x31. A
                    // following byte outside 0xA0-0xDF is swallowed together with the 0x8E.
                    int d = Next();
                    if (d == 0) break;
                    if (d >= 0xA0 && d <= 0xDF) PassOn(R_KANA, 0, d & 0x7F);
                } else {
                    // Text taken for EUC turns to Shift_JIS when a lead of 0x80-0x9F shows up;
                    // 0x8E was handled above and does not cause this.
                    if (!m_bSjis && c <= 0x9F) m_bSjis = true;
                    lead = c;
                }
                continue;
            }
            if (c == 0x0E) {
                m_bShiftOut = true;
            } else if (c == 0x0F) {
                m_bShiftOut = false;
            } else if (c == 0x1B) {
                if (!Escape()) break;
            } else if (c <= 0x20 || c == 0x7F) {
                // Controls, space and DEL are tested before the shift and the kanji set, so a line
                // feed inside kanji text stays a line feed and does not become a lead. They skip
                // PassOn, because the designated set does not apply to them.
                Stage(E_SINGLE, c, 0);
            } else if (m_bShiftOut) {
                // While shifted out, 7-bit bytes are katakana up to 0x5F and anything higher is
                // dropped. The shift wins over a designated kanji set, which is why it is tested
                // first.
                if (c <= 0x5F) PassOn(R_KANA, 0, c);
            } else if (m_nInSet == KANJI) {
                lead = c;
            } else {
                PassOn(R_LONE, 0, c);
            }
        }
        // The end is an event like the others, so that a CR still held back by Stage comes out as
        // a line end before Write returns JIS output to ASCII.
        Stage(E_END, 0, 0);
        return m_out;
    }

private:
    enum { ASCII, KANJI, KANA };
    enum Reading { R_LONE, R_KANA, R_PAIR };
    enum Event { E_SINGLE, E_KANA, E_PAIR, E_END };

    // Returns 0 both at the end and for a zero byte in the text. Each caller stops on 0, so text
    // after a zero byte is not converted and the zero itself does not reach the output.
    int Next() {
        if (m_nPos >= m_in.size()) return 0;
        return static_cast<uint8_t>(m_in[m_nPos++]);
    }

    // Reads what follows an ESC. A known designation changes the input set and writes nothing; an
    // unknown one is written out byte by byte. False means the text ended inside the sequence, and
    // the bytes read so far are dropped.
    bool Escape() {
        int b1 = Next();
        if (b1 == 0) return false;
        if (b1 == '$') {
            int b2 = Next();
            if (b2 == 0) return false;
            if (b2 == '@' || b2 == 'B') {
                m_nInSet = KANJI;
                m_bShiftOut = false;
            } else if (b2 == '(') {
                int b3 = Next();
                if (b3 == 0) return false;
                if (b3 == '@' || b3 == 'B') {
                    m_nInSet = KANJI;
                    m_bShiftOut = false;
                } else {
                    // These bytes go straight to Stage as single bytes, past the current set. The
                    // unknown forms below differ: there the last byte goes through PassOn, so with
                    // katakana designated it comes out as katakana.
                    for (int b : {0x1B, int('$'), int('('), b3}) Stage(E_SINGLE, b, 0);
                }
            } else {
                for (int b : {0x1B, int('$'), b2}) Stage(E_SINGLE, b, 0);
            }
        } else if (b1 == '(') {
            int b2 = Next();
            if (b2 == 0) return false;
            if (b2 == 'I') {
                m_nInSet = KANA;
                // Katakana is designated and shifted in together, so that the following 7-bit
                // bytes take the katakana branch in Run. A later 0x0F ends the shift but leaves
                // the set, and PassOn then still makes katakana of them.
                m_bShiftOut = true;
            } else if (b2 == 'B' || b2 == 'J' || b2 == 'H') {
                m_nInSet = ASCII;
                m_bShiftOut = false;
            } else {
                Stage(E_SINGLE, 0x1B, 0);
                Stage(E_SINGLE, '(', 0);
                PassOn(R_LONE, 0, b2);
            }
        } else {
            Stage(E_SINGLE, 0x1B, 0);
            PassOn(R_LONE, 0, b1);
        }
        return true;
    }

    // One character held back undecoded: its raw bytes stay as read because their meaning depends
    // on a decision that may come later. For a lone byte p is 0 and unused.
    struct Stored {
        Reading kind;
        int p, c;
    };

    // Holds readings from the first ambiguous pair on until a byte settles the code, 32 are held
    // or the text ends, then decodes them all under one code. Without a decision the last value of
    // m_bSjis counts, which is EUC at the start. ESC and the shift bytes are stored here as plain
    // single bytes and change no set.
    bool Window(int p, int c) {
        std::vector<Stored> readings{{R_PAIR, p, c}};
        int q = -1;
        for (;;) {
            int b = Next();
            if (b == 0) {
                Flush(readings);
                return false;
            }
            bool stored = false;
            if (q >= 0) {
                Stored s{R_PAIR, q, b};
                // Undecided means q is 0xE0 or above, so the second byte is judged as in Run: 0x40
                // to 0xA0 settles Shift_JIS. Below 0x40, q is dropped and b is kept alone. If q
                // itself made the decision, the pair is stored whatever b is.
                if (!m_bDecided && b <= 0xA0) {
                    if (b >= 0x40) {
                        m_bDecided = true;
                        m_bSjis = true;
                    } else {
                        s = {R_LONE, 0, b};
                    }
                }
                readings.push_back(s);
                stored = true;
            } else if (b <= 0x7F) {
                readings.push_back({R_LONE, 0, b});
                stored = true;
            } else if (b <= 0x9F) {
                // The byte settles the code but is only a lead so far. The loop runs on until its
                // second byte is stored, so that the pair leaves in the same flush.
                m_bDecided = true;
                m_bSjis = true;
                q = b;
            } else if (b <= 0xDF) {
                m_bDecided = true;
                m_bSjis = false;
                q = b;
            } else {
                q = b;
            }
            if (stored) {
                // The count includes the pair that opened the window, so at most 31 more readings
                // are held.
                if (readings.size() == 32 || m_bDecided) {
                    Flush(readings);
                    return true;
                }
                q = -1;
            }
        }
    }

    // Decodes with m_bSjis as it stands now, so a decision made by the last reading also covers
    // the earlier ones. It calls Decode directly and so ignores the designated input set.
    void Flush(const std::vector<Stored>& readings) {
        for (const Stored& s : readings) Decode(s.kind, s.p, s.c);
    }

    // Applies the designated input set to a reading. In the kanji set the bytes go on as they are;
    // in the katakana set a pair leaves only its second byte, and a lone control or space stays a
    // single byte. Only in the ASCII set does Decode interpret them.
    void PassOn(Reading kind, int p, int c) {
        if (m_nInSet == KANJI) {
            Stage(kind == R_LONE ? E_SINGLE : kind == R_KANA ? E_KANA : E_PAIR,
                  kind == R_PAIR ? p : c, c);
        } else if (m_nInSet == KANA) {
            if (kind == R_LONE && (c <= 0x20 || c == 0x7F))
                Stage(E_SINGLE, c, 0);
            else
                Stage(E_KANA, c, 0);
        } else {
            Decode(kind, p, c);
        }
    }

    void Decode(Reading kind, int p, int c) {
        if (kind == R_LONE) {
            Stage(E_SINGLE, c, 0);
        } else if (kind == R_KANA) {
            Stage(E_KANA, c & 0x7F, 0);
        } else if (!m_bSjis) {
            // EUC is JIS with the high bits set: B4 C1 becomes 34 41.
            Stage(E_PAIR, p & 0x7F, c & 0x7F);
        } else {
            // One Shift_JIS lead covers two JIS rows and the second byte tells which. For 8A BF,
            // j1 is 2 * 8A - E1 = 33, then 34 because BF is at least 9F, and j2 is BF - 7E = 41.
            // For 8A 40 the result is 33 21. Leads above 9F use another offset because A0-DF are
            // not leads.
            int j1 = p <= 0x9F ? 2 * p - 0xE1 : 2 * p - 0x161;
            int j2;
            if (c >= 0x9F) {
                ++j1;
                j2 = c - 0x7E;
            } else {
                j2 = c <= 0x7F ? c - 0x1F : c - 0x20;
            }
            Stage(E_PAIR, j1, j2);
        }
    }

    // The line-end stage in front of the writer; a single event's byte is a.
    void Stage(Event e, int a, int b) {
        // Without a line-end option CR and LF pass through as they came, and no CR is ever held
        // back.
        if (m_nNewline == NEWLINE_NONE) {
            Write(e, a, b);
            return;
        }
        // A held CR is settled by the next event: an LF joins it into one line end, anything else
        // ends the line first and is then handled itself. So CR CR LF gives two line ends, not
        // three.
        if (m_bHeldCr) {
            m_bHeldCr = false;
            if (e == E_SINGLE && a == 0x0A) {
                LineEnd();
                return;
            }
            LineEnd();
        }
        if (e == E_SINGLE && a == 0x0D) {
            m_bHeldCr = true;
        } else if (e == E_SINGLE && a == 0x0A) {
            LineEnd();
        } else {
            Write(e, a, b);
        }
    }

    // Writes past Stage, since a CR sent back through it would be held again. An option other than
    // CRLF or CR gives LF, which is how the unknown value 7 behaves.
    void LineEnd() {
        if (m_nNewline == NEWLINE_CRLF) {
            Write(E_SINGLE, 0x0D, 0);
            Write(E_SINGLE, 0x0A, 0);
        } else if (m_nNewline == NEWLINE_CR) {
            Write(E_SINGLE, 0x0D, 0);
        } else {
            Write(E_SINGLE, 0x0A, 0);
        }
    }

    void Put(int b) { m_out += static_cast<char>(b); }

    // Used for JIS output alone. It writes the escape only when the set changes, so a run of kanji
    // carries one ESC $ B in front.
    void SwitchTo(int set) {
        if (m_nOutSet == set) return;
        m_nOutSet = set;
        Put(0x1B);
        if (set == ASCII) {
            Put('(');
            Put('B');
        } else if (set == KANA) {
            Put('(');
            Put('I');
        } else {
            Put('$');
            Put('B');
        }
    }

    void Write(Event e, int a, int b) {
        switch (e) {
            case E_SINGLE:
                // Controls count as ASCII too, so a line feed after kanji has ESC ( B written
                // before it.
                if (m_nTarget == KANJI_JIS) SwitchTo(ASCII);
                Put(a);
                break;
            case E_KANA:
                if (m_nTarget == KANJI_SJIS) {
                    Put(a | 0x80);
                } else if (m_nTarget == KANJI_EUC) {
                    Put(0x8E);
                    Put(a | 0x80);
                } else {
                    SwitchTo(KANA);
                    Put(a);
                }
                break;
            case E_PAIR: {
                bool valid = a >= 0x20 && a <= 0x7E && b >= 0x20 && b <= 0x7E;
                if (m_nTarget == KANJI_JIS) {
                    // The switch comes before the validity check, so an invalid pair writes no
                    // character but may still leave an escape in JIS output.
                    SwitchTo(KANJI);
                    if (valid) {
                        Put(a);
                        Put(b);
                    }
                } else if (!valid) {
                    // An invalid pair writes nothing and opens the detection again. m_bSjis keeps
                    // its value as the fallback for Window. JIS output does not do this, so the
                    // same text can be detected differently for different targets.
                    m_bDecided = false;
                } else if (m_nTarget == KANJI_EUC) {
                    Put(a | 0x80);
                    Put(b | 0x80);
                } else {
                    // The reverse of Decode. For 34 41, s1 is (33 >> 1) + 71 = 8A, and the even
                    // row gives s2 = 41 + 7E = BF. For odd rows the extra 1 from 0x60 on steps
                    // over 7F: 33 60 becomes 8A 80. The larger offset for s1 above 5E skips the
                    // katakana bytes, going from 9F to E0.
                    int s1 = ((a - 1) >> 1) + (a <= 0x5E ? 0x71 : 0xB1);
                    int s2 = (a & 1) ? b + 0x1F + (b >= 0x60 ? 1 : 0) : b + 0x7E;
                    Put(s1);
                    Put(s2);
                }
                break;
            }
            case E_END:
                if (m_nTarget == KANJI_JIS) SwitchTo(ASCII);
                break;
        }
    }

    std::string_view m_in;
    size_t m_nPos = 0;
    int m_nTarget;
    int m_nNewline;
    bool m_bDecided = false;
    // Also counts while m_bDecided is false: it is then the code an undecided window falls back
    // to.
    bool m_bSjis = false;
    // The set designated by the input's escapes. m_bShiftOut overrides it for 7-bit bytes, and
    // m_nOutSet below follows the output on its own.
    int m_nInSet = ASCII;
    bool m_bShiftOut = false;
    int m_nOutSet = ASCII;
    bool m_bHeldCr = false;
    std::string m_out;
};

// ---- properties ----------------------------------------------------------------

[[noreturn]] void Fail(const char* what, std::string_view in, int target, int newline,
                       const std::string& got, const std::string& want) {
    // Prints all three texts as hex, since they may hold any byte. The abort is what the fuzzer
    // records as a crash for this input.
    fprintf(stderr, "%s (target %d, newline %d)\n  input:", what, target, newline);
    for (unsigned char ch : in) fprintf(stderr, " %02X", ch);
    fprintf(stderr, "\n  got:  ");
    for (unsigned char ch : got) fprintf(stderr, " %02X", ch);
    fprintf(stderr, "\n  want: ");
    for (unsigned char ch : want) fprintf(stderr, " %02X", ch);
    fprintf(stderr, "\n");
    abort();
}

// 7-bit text whose every ESC starts a designation the converter knows: its
// JIS output then holds no escape bytes but the writer's own switches.
bool IsCleanJisInput(std::string_view s) {
    static constexpr std::string_view kKnown[] = {"$@", "$B", "$(@", "$(B", "(I",
                                                  "(B", "(J", "(H"};
    // Stops at a zero byte as the converter does, because nothing behind it can reach the output.
    // An ESC cut off by the end of the text matches no known sequence and makes the input unclean.
    for (size_t i = 0; i < s.size() && s[i] != 0; ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
        if (s[i] != 0x1B) continue;
        bool known = false;
        for (std::string_view k : kKnown) known = known || s.substr(i + 1).starts_with(k);
        if (!known) return false;
    }
    return true;
}

// The writer's switches only: each is ESC $ B, ESC ( I or ESC ( B, and the
// last one (if any) goes back to ASCII.
bool EndsInAscii(std::string_view s) {
    // Output starts in the ASCII set, so text without any switch passes.
    std::string_view last = "(B";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != 0x1B) continue;
        std::string_view seq = s.substr(i + 1, 2);
        if (seq != "$B" && seq != "(I" && seq != "(B") return false;
        last = seq;
    }
    return last == "(B";
}

// Shift_JIS as a client would write it: single bytes without the three
// JIS controls, katakana 0xA1-0xDF, two-byte characters with a proper lead
// and trail, and a first 8-bit byte that can only be a Shift_JIS lead.
bool IsPlainSjis(std::string_view s) {
    bool first8 = true;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == 0x0E || c == 0x0F || c == 0x1B) return false;
        if (c < 0x80) continue;
        // The limits are those of the JIS table: lead EF reaches rows 7D and 7E, while F0 would
        // give 7F, which Write drops as invalid. The same holds for the trail, where FC gives 7E.
        bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF);
        // Only 81-9F settles Shift_JIS at once. A first byte of A1-DF would be read as EUC and one
        // from E0 up could stay ambiguous, so such text need not convert to itself.
        if (first8 && !(c >= 0x81 && c <= 0x9F)) return false;
        first8 = false;
        if (c >= 0xA1 && c <= 0xDF) continue;
        if (!lead || i + 1 >= s.size()) return false;
        unsigned char t = s[++i];
        if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // 3 and -1 lie outside the known targets and must give an empty result; the line-end option 7
    // below is unknown too and must act like LF.
    for (int target : {int(KANJI_JIS), int(KANJI_EUC), int(KANJI_SJIS), 3, -1}) {
        for (int newline : {int(NEWLINE_NONE), int(NEWLINE_LF), int(NEWLINE_CR), int(NEWLINE_CRLF), 7}) {
            std::string got = ConvertKanjiCode(in, target, newline);
            std::string want = CModel(in, target, newline).Run();
            if (got != want) Fail("differs from the model", in, target, newline, got, want);
            if (got.find('\0') != std::string::npos)
                Fail("zero byte in the output", in, target, newline, got, "");
            if (target == KANJI_JIS && IsCleanJisInput(in) && !EndsInAscii(got))
                Fail("JIS output does not end in ASCII", in, target, newline, got, "");
        }
    }

    // The input may be in any code, so its Shift_JIS conversion serves as the starting text for
    // the round trips. NEWLINE_NONE keeps line ends out of the comparison.
    std::string sjis = ConvertKanjiCode(in, KANJI_SJIS, NEWLINE_NONE);
    if (IsPlainSjis(sjis)) {
        std::string again = ConvertKanjiCode(sjis, KANJI_SJIS, NEWLINE_NONE);
        if (again != sjis) Fail("SJIS(SJIS(x)) != SJIS(x)", in, 2, 0, again, sjis);
        // 7-bit JIS carries the same text without any detection.
        std::string viaJis =
            ConvertKanjiCode(ConvertKanjiCode(sjis, KANJI_JIS, NEWLINE_NONE), KANJI_SJIS,
                             NEWLINE_NONE);
        if (viaJis != sjis) Fail("SJIS(JIS(y)) != y", in, 2, 0, viaJis, sjis);
    }
    return 0;
}

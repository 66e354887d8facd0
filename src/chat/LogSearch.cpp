#include "chat/LogSearch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/Files.h"

namespace chat {

namespace {

bool IsLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// One code per character as the page counts them (a UTF-16 unit each, so
// marks fall where its text has them), Latin capitals (ASCII and
// full-width) folded to small ones; a lead byte at the end stands alone. A
// reference the door turns back is its character, kept apart from the
// Shift_JIS codes.
void Fold(std::string_view s, std::vector<uint32_t>& out) {
    out.clear();
    constexpr uint32_t kRef = 0x1000000;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        if (IsLead(c) && i + 1 < s.size()) {
            uint32_t code = static_cast<uint32_t>(c << 8 | static_cast<unsigned char>(s[i + 1]));
            // Full-width Latin letters are the same letters: Ａ-Ｚ, ａ-ｚ to a-z.
            if (code >= 0x8260 && code <= 0x8279) code = 'a' + code - 0x8260;
            if (code >= 0x8281 && code <= 0x829A) code = 'a' + code - 0x8281;
            out.push_back(code);
            i += 2;
        } else if (size_t n = c == '&' ? TurnedBackRefAt(s, i, cp) : 0) {
            if (cp >= 0x10000) {
                const uint32_t v = cp - 0x10000;
                out.push_back(kRef | (0xD800 + (v >> 10)));
                out.push_back(kRef | (0xDC00 + (v & 0x3FF)));
            } else {
                out.push_back(kRef | cp);
            }
            i += n;
        } else {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<uint32_t>(c + 32) : c);
            ++i;
        }
    }
}

// A word and the failure table of its prefixes: a peer's word of thousands
// of one letter over lines of that letter costs length times length with a
// plain search, linear time here.
struct CWord {
    std::vector<uint32_t> chars;
    std::vector<size_t> fail;  // the longest proper border of chars[0..i]

    void Prepare() {
        fail.assign(chars.size(), 0);
        for (size_t i = 1, k = 0; i < chars.size(); ++i) {
            while (k && chars[i] != chars[k]) k = fail[k - 1];
            if (chars[i] == chars[k]) ++k;
            fail[i] = k;
        }
    }
    // Where each match starts, overlapping ones included; stops at the
    // first unless bAll.
    template <typename F>
    void Each(const std::vector<uint32_t>& text, bool bAll, F found) const {
        for (size_t i = 0, k = 0; i < text.size(); ++i) {
            while (k && text[i] != chars[k]) k = fail[k - 1];
            if (text[i] == chars[k]) ++k;
            if (k == chars.size()) {
                found(i + 1 - k);
                if (!bAll) return;
                k = fail[k - 1];
            }
        }
    }
};

// What a line's bytes must hold for a word to match its text, tested before
// the line is parsed and folded: most lines hold no word and are passed over
// at the cost of a few memchr. The word's folded codes written back as bytes
// (a Latin letter small) must be in the line, ASCII case aside, unless the
// line has a full-width Latin letter (when the word has letters) or a
// reference (when the word has one): those fold from other bytes.
class CPrefilter {
public:
    explicit CPrefilter(const std::vector<uint32_t>& chars) {
        for (uint32_t c : chars) {
            if (c >= 0x1000000) {
                m_bRef = true;
            } else if (c >= 0x100) {
                m_bytes.push_back(static_cast<char>(c >> 8));
                m_bytes.push_back(Lower(static_cast<char>(c & 0xFF)));
            } else {
                if (c >= 'a' && c <= 'z') m_bLetters = true;
                m_bytes.push_back(static_cast<char>(c));
            }
        }
        // The anchor is the byte least likely in text: one that is no
        // letter first (a single memchr), and a rare letter before a common one.
        static constexpr std::string_view kCommon = "etaoinsrhldcumfpgwybvkxjqz";
        int best = -1;
        for (size_t i = 0; i < m_bytes.size(); ++i) {
            const auto b = static_cast<unsigned char>(m_bytes[i]);
            int score;
            if (b >= 'a' && b <= 'z')
                score = static_cast<int>(kCommon.find(static_cast<char>(b))) + 1;
            else if (b == ' ' || (b >= '0' && b <= '9'))
                score = 0;
            else
                score = b >= 0x80 ? 40 : 30;
            if (score > best) {
                best = score;
                m_nAnchor = i;
            }
        }
    }
    bool MayMatch(std::string_view line) const {
        if (m_bRef) return line.find('&') != std::string_view::npos;
        if (m_bytes.empty()) return true;
        if (HasFolded(line)) return true;
        if (m_bLetters && HasWideLetter(line)) return true;
        return false;
    }

private:
    static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

    bool FitsAt(const char* p) const {
        for (size_t k = 0; k < m_bytes.size(); ++k)
            if (Lower(p[k]) != m_bytes[k]) return false;
        return true;
    }
    // The word's bytes somewhere in the line, ASCII letters in either case.
    bool HasFolded(std::string_view line) const {
        const size_t n = m_bytes.size();
        if (line.size() < n) return false;
        const char a = m_bytes[m_nAnchor];
        const char* const base = line.data();
        // Where the anchor may stand: the word must fit around it.
        const char* const from = base + m_nAnchor;
        const size_t span = line.size() - n + 1;
        auto scan = [&](char c) {
            for (const char* p = from; p < from + span;) {
                p = static_cast<const char*>(memchr(p, c, static_cast<size_t>(from + span - p)));
                if (!p) return false;
                if (FitsAt(p - m_nAnchor)) return true;
                ++p;
            }
            return false;
        };
        if (scan(a)) return true;
        return a >= 'a' && a <= 'z' && scan(static_cast<char>(a - 32));
    }
    // Full-width Ａ-Ｚ or ａ-ｚ: 0x82 then 0x60-0x79 or 0x81-0x9A.
    static bool HasWideLetter(std::string_view line) {
        const char* p = line.data();
        const char* const end = p + line.size();
        while ((p = static_cast<const char*>(memchr(p, '\x82', static_cast<size_t>(end - p))))) {
            if (++p == end) break;
            const auto t = static_cast<unsigned char>(*p);
            if ((t >= 0x60 && t <= 0x79) || (t >= 0x81 && t <= 0x9A)) return true;
        }
        return false;
    }

    std::string m_bytes;
    size_t m_nAnchor = 0;
    bool m_bLetters = false;
    bool m_bRef = false;
};

struct CMatcher {
    std::vector<CWord> words;
    std::vector<CPrefilter> filters;
    std::vector<uint32_t> text;

    explicit CMatcher(const std::vector<std::string>& raw) {
        for (const std::string& w : raw) {
            words.emplace_back();
            Fold(w, words.back().chars);
            words.back().Prepare();
            filters.emplace_back(words.back().chars);
        }
    }
    // False only when the line's text cannot hold every word.
    bool MayMatch(std::string_view line) const {
        for (const CPrefilter& f : filters)
            if (!f.MayMatch(line)) return false;
        return true;
    }
    // Every word somewhere in the text; the places of all their matches.
    bool Match(std::string_view s, std::vector<std::pair<size_t, size_t>>* pMarks) {
        Fold(s, text);
        for (const CWord& w : words) {
            bool bFound = false;
            if (!w.chars.empty()) w.Each(text, false, [&](size_t) { bFound = true; });
            if (!bFound) return false;
        }
        if (!pMarks) return true;
        pMarks->clear();
        for (const CWord& w : words)
            w.Each(text, true, [&](size_t at) { pMarks->emplace_back(at, w.chars.size()); });
        // In order, overlaps joined: a mark never starts inside another.
        std::sort(pMarks->begin(), pMarks->end());
        std::vector<std::pair<size_t, size_t>> joined;
        for (const auto& [at, len] : *pMarks) {
            if (!joined.empty() && at <= joined.back().first + joined.back().second) {
                size_t end = std::max(joined.back().first + joined.back().second, at + len);
                joined.back().second = end - joined.back().first;
            } else {
                joined.emplace_back(at, len);
            }
        }
        pMarks->swap(joined);
        return true;
    }
};

// The date of a file's last line: the day of its last change, or the day
// before when the line's time is later than that change's.
int EndDate(const CBackwardLines& reader, int lastMinute, int startDate) {
    int changeMinute = 0;
    int date = LocalDate(reader.ModifiedAt(), &changeMinute);
    if (lastMinute > changeMinute) date = AddDays(date, -1);
    return std::max(date, startDate);
}

bool ParseCursor(const std::string& cursor, std::string& file, off_t& pos, int& date, int& minute) {
    size_t a = cursor.find('|');
    size_t b = a == std::string::npos ? a : cursor.find('|', a + 1);
    size_t c = b == std::string::npos ? b : cursor.find('|', b + 1);
    if (c == std::string::npos) return false;
    file = cursor.substr(0, a);
    char* end = nullptr;
    const long long p = strtoll(cursor.c_str() + a + 1, &end, 10);
    if (end != cursor.c_str() + b || p < 0) return false;
    const long d = strtol(cursor.c_str() + b + 1, &end, 10);
    if (end != cursor.c_str() + c || d < 10000101 || d > 99991231) return false;
    const long m = strtol(cursor.c_str() + c + 1, &end, 10);
    if (*end || m < -1 || m >= 24 * 60) return false;
    pos = static_cast<off_t>(p);
    date = static_cast<int>(d);
    minute = static_cast<int>(m);
    return true;
}

CSearchHit MakeHit(const CLogFile& file, off_t pos, int date, const CMessageLine& msg) {
    CSearchHit hit;
    hit.strFile = file.strBase;
    hit.nPos = pos;
    hit.nDate = date;
    hit.strTime = std::string(msg.time);
    hit.strName = std::string(msg.name);
    hit.strText = std::string(msg.text);
    return hit;
}

}  // namespace

std::string MakeCursor(const std::string& file, off_t pos, int date, int minute) {
    return file + "|" + std::to_string(pos) + "|" + std::to_string(date) + "|" +
           std::to_string(minute);
}

std::vector<std::string> SplitWords(std::string_view query) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < query.size();) {
        const auto c = static_cast<unsigned char>(query[i]);
        const bool bWide = IsLead(c) && i + 1 < query.size();
        const bool bSpace =
            c == ' ' || c == '\t' ||
            (bWide && c == 0x81 && static_cast<unsigned char>(query[i + 1]) == 0x40);
        if (bSpace) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(query.substr(i, bWide ? 2 : 1));
        }
        i += bWide ? 2 : 1;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

int ParseDate(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return 0;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return 0;
    const int y = std::atoi(std::string(t.substr(0, 4)).c_str());
    const int m = (t[5] - '0') * 10 + (t[6] - '0');
    const int d = (t[8] - '0') * 10 + (t[9] - '0');
    if (m < 1 || m > 12 || d < 1 || d > 31) return 0;
    const int date = y * 10000 + m * 100 + d;
    return AddDays(date, 0) == date ? date : 0;  // no 31st of February
}

std::string FormatDate(int date) {
    char buf[16];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
    return buf;
}

CSearchResult SearchLogs(const std::vector<CLogFile>& files, const CSearchRequest& request) {
    CSearchResult result;
    CMatcher matcher(request.words);
    if (matcher.words.empty()) return result;
    size_t first = 0;
    std::string resumeFile;
    off_t resumePos = -1;
    int resumeDate = 0, resumeMinute = -1;
    if (!request.strCursor.empty()) {
        if (!ParseCursor(request.strCursor, resumeFile, resumePos, resumeDate, resumeMinute)) {
            result.bBadCursor = true;
            return result;
        }
        while (first < files.size() && files[first].strBase != resumeFile) ++first;
        if (first == files.size()) {
            result.bBadCursor = true;
            return result;
        }
    }
    std::vector<std::pair<size_t, size_t>> marks;
    for (size_t i = first; i < files.size(); ++i) {
        const CLogFile& f = files[i];
        const bool bResumed = i == first && resumePos >= 0;
        // Files are newest first: one started before the oldest day ends
        // nothing, its last days may be newer.
        CBackwardLines reader;
        if (!reader.Open(f.strPath, bResumed ? resumePos : -1)) continue;
        if (request.nMaxBytes) {
            if (result.nBytesRead >= request.nMaxBytes) {
                // This file from its end, dated afresh, on the next page.
                result.eCut = CSearchResult::ECut::kBytes;
                result.strCursor =
                    MakeCursor(f.strBase, bResumed ? resumePos : reader.Size(),
                               bResumed ? resumeDate : f.nStartDate, bResumed ? resumeMinute : -1);
                return result;
            }
            reader.SetBudget(request.nMaxBytes - result.nBytesRead);
        }
        int date = bResumed ? resumeDate : 0;
        int later = bResumed ? resumeMinute : -1;
        bool bDated = bResumed && resumeMinute >= 0;
        off_t lastStart = bResumed ? resumePos : reader.Size();
        std::string_view line;
        off_t start = 0;
        CMessageLine msg;
        while (reader.Prev(line, start)) {
            lastStart = start;
            const int minute = LineMinute(line);
            if (minute < 0) continue;
            if (!bDated) {
                date = EndDate(reader, minute, f.nStartDate);
                bDated = true;
            } else if (minute > later) {
                date = std::max(AddDays(date, -1), f.nStartDate);
            }
            later = minute;
            if (request.nSince && date < request.nSince) {
                // Older lines are older still, in this file and the next.
                result.nBytesRead += reader.BytesRead();
                return result;
            }
            if (!matcher.MayMatch(line) || !ParseMessageLine(line, msg) ||
                !matcher.Match(msg.text, &marks))
                continue;
            result.hits.push_back(MakeHit(f, start, date, msg));
            result.hits.back().marks = marks;
            if (result.hits.size() >= request.nLimit) {
                result.nBytesRead += reader.BytesRead();
                result.eCut = CSearchResult::ECut::kLimit;
                result.strCursor = MakeCursor(f.strBase, start, date, minute);
                return result;
            }
        }
        result.nBytesRead += reader.BytesRead();
        if (reader.Spent()) {
            result.eCut = CSearchResult::ECut::kBytes;
            result.strCursor = MakeCursor(f.strBase, lastStart,
                                          bDated       ? date
                                          : resumeDate ? resumeDate
                                                       : f.nStartDate,
                                          bDated ? later : -1);
            return result;
        }
    }
    return result;
}

bool ReadDayAround(const std::vector<CLogFile>& files, const std::string& fileName, off_t pos,
                   int date, size_t maxEach, CDayLines& out) {
    const CLogFile* pFile = nullptr;
    for (const CLogFile& f : files)
        if (f.strBase == fileName) pFile = &f;
    if (!pFile || pos < 0) return false;
    out = CDayLines();
    out.strFile = fileName;
    out.nDate = date;
    CMessageLine msg;

    // The line and what follows it on its day.
    const int fd = OpenLogForReading(pFile->strPath);
    if (fd < 0) return false;
    std::string ahead(std::min<size_t>(maxEach * 512 + CBackwardLines::kMaxLine, 4 << 20), '\0');
    const size_t want = ahead.size();
    size_t got = 0;
    const bool bRead = platform::ReadAllAt(fd, pos, ahead.data(), want, got);
    close(fd);
    if (!bRead) return false;
    ahead.resize(got);
    std::vector<CSearchHit> after;
    int earlier = -1, hitMinute = -1;
    size_t nMessages = 0;
    for (size_t at = 0; at < ahead.size();) {
        const size_t end = ahead.find("\r\n", at);
        if (end == std::string::npos) {
            // Past what was read, the day may go on.
            out.bCut = got == want;
            break;
        }
        const std::string_view line(ahead.data() + at, end - at);
        const off_t linePos = pos + static_cast<off_t>(at);
        at = end + 2;
        const int minute = LineMinute(line);
        if (minute < 0) continue;
        if (earlier >= 0 && minute < earlier) break;  // the next day
        if (hitMinute < 0) hitMinute = minute;
        earlier = minute;
        if (!ParseMessageLine(line, msg)) continue;
        if (nMessages++ == maxEach) {
            out.bCut = true;
            break;
        }
        after.push_back(MakeHit(*pFile, linePos, date, msg));
    }
    if (after.empty() || after.front().nPos != pos) return false;  // pos starts no message

    // What came before it on the same day, read backwards.
    CBackwardLines reader;
    if (!reader.Open(pFile->strPath, pos)) return false;
    reader.SetBudget(4 << 20);
    std::vector<CSearchHit> before;
    int later = hitMinute;
    std::string_view line;
    off_t start = 0;
    nMessages = 0;
    while (reader.Prev(line, start)) {
        const int minute = LineMinute(line);
        if (minute < 0) continue;
        if (minute > later) break;  // the day before
        later = minute;
        if (!ParseMessageLine(line, msg)) continue;
        if (nMessages++ == maxEach) {
            out.bCut = true;
            break;
        }
        before.push_back(MakeHit(*pFile, start, date, msg));
    }
    if (reader.Spent()) out.bCut = true;
    out.lines.assign(before.rbegin(), before.rend());
    out.nHit = static_cast<int>(out.lines.size());
    out.lines.insert(out.lines.end(), after.begin(), after.end());
    return true;
}

}  // namespace chat

/*
 * Rebuilds a channel's history from the end of its log files. ListChannelLogs finds the files and
 * sorts them newest first, CBackwardLines hands out the lines of each from the last to the first,
 * and ParseMessageLine picks those that can only be messages. ReadRecentMessages gathers them
 * until it has enough lines or has read enough bytes, then turns them oldest first for
 * FillHistoryFromLogs. The date functions keep no state and work on YYYYMMDD numbers.
 */
#include "chat/LogHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "chat/ChatTexts.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace chat {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
int Two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
    // January and February count as the end of the year before, which puts the leap day last.
    // 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

int CivilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year; the return line adds that year back.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<int>((y + (m <= 2)) * 10000 + m * 100 + d);
}

}  // namespace

// Going through a day count carries over months and leap years: 20240228 plus 2 gives 20240301. A
// day the month lacks rolls over too, so 20230231 plus 0 gives 20230303.
int AddDays(int date, int days) {
    return CivilFromDays(DaysFromCivil(date / 10000, date / 100 % 100, date % 100) + days);
}

int LocalDate(long long t, int* pMinute) {
    time_t tt = static_cast<time_t>(t);
    tm local{};
    localtime_r(&tt, &local);
    if (pMinute) *pMinute = local.tm_hour * 60 + local.tm_min;
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

int LineMinute(std::string_view line) {
    // The length is tested first, so the fixed positions below exist. "(09:05) " gives 545.
    if (line.size() < 8 || line[0] != '(' || !Digit(line[1]) || !Digit(line[2]) || line[3] != ':' ||
        !Digit(line[4]) || !Digit(line[5]) || line[6] != ')' || line[7] != ' ')
        return -1;
    const int h = Two(line, 1), m = Two(line, 4);
    if (h > 23 || m > 59) return -1;
    return h * 60 + m;
}

// For "(12:34) ann >> hi" the minute is 754, the name "ann" and the text "hi". The views in out
// point into line and last only as long as its bytes do. out is written only after every test has
// passed, so a refused line leaves it as it was.
bool ParseMessageLine(std::string_view line, CMessageLine& out) {
    const int minute = LineMinute(line);
    if (minute < 0) return false;
    const std::string_view rest = line.substr(8);
    static constexpr std::string_view kSays = " >> ";
    // Names are never empty: the separator is at least one byte in.
    const size_t says = rest.find(kSays, 1);
    if (says == std::string_view::npos) return false;
    const CChatTexts& t = Texts();
    if (rest.ends_with(t.strLoggedOff)) return false;
    for (const std::string* pSuffix : {&t.strLoggedIn, &t.strLoginFailed}) {
        const std::string closed = ")" + *pSuffix;
        if (!rest.ends_with(closed)) continue;
        // name(peer)...: the peer is an address or a host name, no spaces.
        const size_t open = rest.rfind('(', rest.size() - closed.size());
        // A bracket after the separator means the " >> " may be part of a login's name, so the
        // line is ambiguous and is dropped unless the would-be peer holds a space.
        if (open != std::string_view::npos && open > says) {
            const std::string_view peer =
                rest.substr(open + 1, rest.size() - closed.size() - open - 1);
            if (peer.find(' ') == std::string_view::npos) return false;
        }
    }
    // name(peer) kicked[：reason]: the " >> " may be in the name or the reason.
    const std::string kicked = ")" + t.strKicked;
    // The kick text may also occur inside a name or a reason, so each occurrence is tried; one
    // that reads as a kick is enough to refuse the line.
    for (size_t k = rest.find(kicked); k != std::string_view::npos; k = rest.find(kicked, k + 1)) {
        const std::string_view after = rest.substr(k + kicked.size());
        if (!after.empty() && !after.starts_with("\x81\x46")) continue;  // a full-width colon
        const size_t open = rest.rfind('(', k);
        if (open != std::string_view::npos && open > 0 &&
            rest.substr(open + 1, k - open - 1).find(' ') == std::string_view::npos)
            return false;
    }
    if (rest.starts_with(t.strRename) && rest.find(t.strRenameArrow) != std::string_view::npos)
        return false;
    out.time = line.substr(1, 5);
    out.name = rest.substr(0, says);
    out.text = rest.substr(says + kSays.size());
    out.nMinute = minute;
    return true;
}

bool ParseLogName(std::string_view base, std::string_view prefix, CLogFile& out) {
    // <prefix>YY_MMDD_HHMM.txt
    if (!base.starts_with(prefix)) return false;
    const std::string_view s = base.substr(prefix.size());
    // The exact length keeps channels apart: with the prefix "a_", a log of channel "a_b" leaves
    // more than 16 bytes and is refused.
    if (s.size() != 16 || s[2] != '_' || s[7] != '_' || s.substr(12) != ".txt") return false;
    for (size_t i : {0, 1, 3, 4, 5, 6, 8, 9, 10, 11})
        if (!Digit(s[i])) return false;
    const int yy = Two(s, 0), mo = Two(s, 3), dd = Two(s, 5), hh = Two(s, 8), mi = Two(s, 10);
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59) return false;
    // "24_0131_0905.txt" gives 2401310905, which does not fit in 32 signed bits, hence the 100LL.
    out.nStamp = ((((yy * 100LL + mo) * 100 + dd) * 100 + hh) * 100) + mi;
    out.nStartDate = (2000 + yy) * 10000 + mo * 100 + dd;
    return true;
}

bool LogFileFromPath(const std::string& path, CLogFile& out) {
    out.strPath = path;
    out.strBase = path.substr(path.rfind('/') + 1);
    // A name shorter than 16 bytes gets an empty prefix and then fails the length test in
    // ParseLogName. strPath and strBase are set even then.
    const size_t cut = out.strBase.size() >= 16 ? out.strBase.size() - 16 : 0;
    return ParseLogName(out.strBase, std::string_view(out.strBase).substr(0, cut), out);
}

std::vector<CLogFile> ListChannelLogs(const std::string& folder, const std::string& nameSjis,
                                      const std::string& currentPath) {
    std::vector<CLogFile> files;
    std::string utf8;
    if (!Cp932ToUtf8(nameSjis, utf8) || utf8.find('/') != std::string::npos) return files;
    const std::string prefix = utf8 + "_";
    const std::string dirPath = folder.empty() ? "." : folder;
    bool bCurrentSeen = currentPath.empty();
    if (DIR* dir = opendir(dirPath.c_str())) {
        while (dirent* e = readdir(dir)) {
            CLogFile f;
            if (!ParseLogName(e->d_name, prefix, f)) continue;
            f.strBase = e->d_name;
            // The path is built from folder as given, not from dirPath, so that it can equal
            // currentPath; folder must therefore bring its own trailing slash.
            f.strPath = folder + f.strBase;
            bCurrentSeen = bCurrentSeen || f.strPath == currentPath;
            files.push_back(std::move(f));
        }
        closedir(dir);
    }
    if (!bCurrentSeen && platform::PathExists(currentPath)) {
        // A renamed channel writes on under its old name.
        CLogFile f;
        if (LogFileFromPath(currentPath, f)) files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const CLogFile& a, const CLogFile& b) {
        return a.nStamp != b.nStamp ? a.nStamp > b.nStamp : a.strBase > b.strBase;
    });
    return files;
}

int OpenLogForReading(const std::string& path) {
    // morvalenctl reads these as root on the server's word: no link, and no
    // FIFO that would wait for a writer (the server's start included).
    const int fd =
        platform::OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    // The test is made on the open descriptor, so it holds for the very file that will be read,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

CBackwardLines::~CBackwardLines() {
    if (m_fd >= 0) close(m_fd);
}

bool CBackwardLines::Open(const std::string& path, off_t end) {
    m_fd = OpenLogForReading(path);
    if (m_fd < 0) return false;
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return false;
    m_nSize = st.st_size;
    m_tModified = st.st_mtime;
    // The size is taken once, so lines appended later are not seen. Equal m_nPos and m_nBufStart
    // mean that nothing is held yet.
    m_nPos = end < 0 || end > m_nSize ? m_nSize : end;
    m_nBufStart = m_nPos;
    return true;
}

const char* CBackwardLines::Last(char c, size_t n) const {
    return static_cast<const char*>(memrchr(m_buf.data(), c, n));
}

bool CBackwardLines::ReadEarlier() {
    if (m_nBufStart == 0 || m_fd < 0) return false;
    // The budget is tested before a read, not cut to fit, so the total can pass it by up to one
    // byte less than a chunk.
    if (m_nBudget && m_nRead >= m_nBudget) {
        m_bSpent = true;
        return false;
    }
    const size_t held = Held();
    // Prev asks for more only when what is held has no complete line, so this much held is one
    // overlong line.
    if (held > kMaxLine) return false;
    const off_t from = m_nBufStart > static_cast<off_t>(kChunk) ? m_nBufStart - kChunk : 0;
    const size_t len = static_cast<size_t>(m_nBufStart - from);
    // The chunk before what is held, in a buffer kept from read to read: a
    // search reads hundreds of megabytes through here.
    if (m_spare.size() < len + held) m_spare.resize(len + held);
    size_t got = 0;
    // A short read counts as a failure. m_buf and the offsets are still untouched here.
    if (!platform::ReadAllAt(m_fd, from, m_spare.data(), len, got) || got != len) return false;
    m_nRead += len;
    memcpy(m_spare.data() + len, m_buf.data(), held);
    // After the swap m_buf holds the file's bytes in order from the new start. A line given
    // earlier pointed into the old buffer, so it is good only until the next Prev.
    m_buf.swap(m_spare);
    m_nBufStart = from;
    return true;
}

// In "a\r\nb\r\nxy" the first call passes over "xy" by setting m_nPos to 6, then gives "b" at
// offset 3; the second gives "a" at 0, and the third returns false.
bool CBackwardLines::Prev(std::string_view& line, off_t& start) {
    if (m_bFirst) {
        // Whatever follows the last line end is no line (yet).
        m_bFirst = false;
        for (;;) {
            if (const char* lf = Last('\n', Held())) {
                m_nPos = m_nBufStart + static_cast<off_t>(lf - m_buf.data() + 1);
                break;
            }
            if (!ReadEarlier()) {
                m_nPos = m_nBufStart;
                return false;
            }
        }
    }
    if (Held() == 0 && !ReadEarlier()) return false;
    // What is held ends with the line's LF; its start is after the LF before it.
    for (;;) {
        const size_t held = Held();
        // The last byte held is the line's own LF, so the search leaves it out.
        const char* lf = held >= 2 ? Last('\n', held - 1) : nullptr;
        if (lf || m_nBufStart == 0) {
            const size_t from = lf ? static_cast<size_t>(lf - m_buf.data()) + 1 : 0;
            std::string_view l(m_buf.data() + from, held - from - 1);
            start = m_nBufStart + static_cast<off_t>(from);
            m_nPos = start;
            // A line without its CR came from no writer of ours: it reads
            // as a line that is no message.
            if (!l.empty() && l.back() == '\r')
                l.remove_suffix(1);
            else
                l = std::string_view();
            line = l;
            return true;
        }
        if (!ReadEarlier()) return false;
    }
}

std::vector<std::string> ReadRecentMessages(const std::vector<CLogFile>& files, size_t n,
                                            size_t maxBytes) {
    std::vector<std::string> lines;  // newest first
    size_t nRead = 0;
    for (const CLogFile& f : files) {
        if (lines.size() >= n || nRead >= maxBytes) break;
        CBackwardLines reader;
        if (!reader.Open(f.strPath)) continue;
        // The break above keeps this difference above zero, which matters because a budget of 0
        // would mean no limit.
        reader.SetBudget(maxBytes - nRead);
        std::string_view line;
        off_t start = 0;
        CMessageLine msg;
        // The count is tested before Prev, so nothing more is read once n lines are found. Each
        // line is copied out before the next call reuses the buffer.
        while (lines.size() < n && reader.Prev(line, start))
            if (ParseMessageLine(line, msg)) lines.emplace_back(line);
        nRead += reader.BytesRead();
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

void FillHistoryFromLogs(CChannel& channel) {
    if (channel.LogPath().empty()) return;
    // The ring replays one line less than its slots.
    const std::vector<CLogFile> files =
        ListChannelLogs(g_chatLogDir.Get(), channel.Name(), channel.LogPath());
    for (std::string& line :
         ReadRecentMessages(files, CChannel::kHistorySlots - 1, kHistoryReadBytes))
        channel.AddHistory(std::move(line));
}

}  // namespace chat

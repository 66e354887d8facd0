// Reading a channel's chat logs back: which files are the channel's, which
// lines are messages, and the lines of a file from its end backwards. The
// history a channel starts with is the tail of these files, so a restart
// shows a newcomer what it showed before.
//
// Files of a channel: <chat-log folder><name in UTF-8>_YY_MMDD_HHMM.txt, as
// the channel names them when it starts a log. Their content is the
// channel's own Shift_JIS lines, kept byte for byte.
//
// Nothing here touches the loop: the search workers use it as well.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

class CChannel;

namespace chat {

// "(HH:MM) name >> text", split. A line is taken only when no other line of
// the log could have written it: a member's name may hold " >> ", so a line
// that also reads as a login, a failed login, a logoff or a rename is left
// out rather than guessed at.
struct CMessageLine {
    std::string_view time;  // "HH:MM"
    std::string_view name;  // up to the first " >> "
    std::string_view text;
    int nMinute = 0;  // of the day, from time
};
bool ParseMessageLine(std::string_view line, CMessageLine& out);
// The minute of the day of any line that starts "(HH:MM) ", else -1.
int LineMinute(std::string_view line);

struct CLogFile {
    std::string strPath;
    std::string strBase;   // the file name alone, as a request names it
    long long nStamp = 0;  // YYMMDDHHMM of the name: the order of the runs
    int nStartDate = 0;    // YYYYMMDD the log was started on
};
// The channel's log files, newest first; currentPath (the file the channel
// writes now, which may carry an older name) is among them when it exists.
std::vector<CLogFile> ListChannelLogs(const std::string& folder, const std::string& nameSjis,
                                      const std::string& currentPath);
// A log file named by its path (any channel name before _YY_MMDD_HHMM.txt).
bool LogFileFromPath(const std::string& path, CLogFile& out);
// The file name's date and time when base is <prefix>YY_MMDD_HHMM.txt.
bool ParseLogName(std::string_view base, std::string_view prefix, CLogFile& out);

// A log file opened to read: a regular file, not through a link; -1 if not.
int OpenLogForReading(const std::string& path);

// The lines of a file before a position, last first. Only lines ended by
// CR LF are given: the unended rest of a file (a write cut short) is not a
// line. A line longer than kMaxLine ends the reading of the file.
class CBackwardLines {
public:
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kMaxLine = 256 * 1024;

    CBackwardLines() = default;
    CBackwardLines(const CBackwardLines&) = delete;
    CBackwardLines& operator=(const CBackwardLines&) = delete;
    ~CBackwardLines();
    // end < 0: from the end of the file. False when it cannot be opened.
    bool Open(const std::string& path, off_t end = -1);
    // The previous line without its CR LF, and the offset it starts at.
    // False at the start of the file, on an error, or once budget bytes
    // have been read (Spent() tells).
    bool Prev(std::string_view& line, off_t& start);
    void SetBudget(size_t budget) { m_nBudget = budget; }
    bool Spent() const { return m_bSpent; }
    size_t BytesRead() const { return m_nRead; }
    off_t Size() const { return m_nSize; }
    // The file's last change (seconds since 1970), for the date of its end.
    long long ModifiedAt() const { return m_tModified; }

private:
    bool ReadEarlier();
    // The bytes [m_nBufStart, m_nPos) of the file are held, m_buf[0, Held()).
    size_t Held() const { return static_cast<size_t>(m_nPos - m_nBufStart); }
    const char* Last(char c, size_t n) const;
    int m_fd = -1;
    off_t m_nSize = 0;
    long long m_tModified = 0;
    std::string m_buf, m_spare;
    off_t m_nBufStart = 0;
    off_t m_nPos = 0;      // where the last line given starts
    bool m_bFirst = true;  // the unended rest is still to be passed over
    size_t m_nRead = 0;
    size_t m_nBudget = 0;  // 0: none
    bool m_bSpent = false;
};

// The last n message lines of the files (newest first), oldest first, as
// the history holds them; at most maxBytes are read.
std::vector<std::string> ReadRecentMessages(const std::vector<CLogFile>& files, size_t n,
                                            size_t maxBytes);

// Bytes read at most to fill one channel's history at its start.
constexpr size_t kHistoryReadBytes = 1024 * 1024;

// Fills a new channel's history from its chat logs.
void FillHistoryFromLogs(CChannel& channel);

// YYYYMMDD arithmetic, for the dates of log lines.
int AddDays(int date, int days);
int LocalDate(long long t, int* pMinute = nullptr);

}  // namespace chat

// Search over one channel's chat logs: the message texts that hold every
// word, newest first, with the words' places marked. Latin letters match in
// either case and either width (ＡＢＣ is abc); every other character,
// Japanese included, matches only itself. Private messages are never in the logs,
// so never in a result.
//
// A search reads the files backwards from where the last one stopped and
// ends at the first of its bounds: the results asked for, the bytes it may
// read, the date it may go back to. The cursor of a cut search goes on
// where it stopped.
//
// Plain functions over files: run on a search worker (SearchWorkers.h) or in
// morvalenctl, never on the loop thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/LogHistory.h"

namespace chat {

// Words of a query (Shift_JIS): split at ASCII and full-width spaces.
std::vector<std::string> SplitWords(std::string_view query);

struct CSearchRequest {
    std::vector<std::string> words;  // Shift_JIS, none empty
    int nSince = 0;                  // YYYYMMDD of the oldest day searched; 0: all
    size_t nLimit = 50;              // results
    size_t nMaxBytes = 0;            // bytes read; 0: no bound
    std::string strCursor;           // empty: from the newest line
};

struct CSearchHit {
    std::string strFile;  // the log's file name, for the day around it
    off_t nPos = 0;       // where the line starts in it
    int nDate = 0;        // YYYYMMDD
    std::string strTime;  // "HH:MM"
    std::string strName;
    std::string strText;
    // Character (not byte) offsets and lengths in strText of every match.
    std::vector<std::pair<size_t, size_t>> marks;
};

struct CSearchResult {
    enum class ECut { kNone, kLimit, kBytes };
    std::vector<CSearchHit> hits;
    ECut eCut = ECut::kNone;
    std::string strCursor;  // where the next page starts; empty when all was read
    size_t nBytesRead = 0;
    bool bBadCursor = false;
};

// Where a search goes on: before the line at pos of file, whose date and
// minute of the day are given.
std::string MakeCursor(const std::string& file, off_t pos, int date, int minute);

CSearchResult SearchLogs(const std::vector<CLogFile>& files, const CSearchRequest& request);

// The messages of the day around a line of one of the files (the day
// reckoned from the times: a time earlier than the line before it starts a
// new day), at most maxEach before and after it, the line included.
struct CDayLines {
    std::string strFile;
    int nDate = 0;
    std::vector<CSearchHit> lines;  // oldest first, no marks
    int nHit = -1;                  // the index of the line asked for
    bool bCut = false;              // the day goes on beyond maxEach
};
// date is the line's own, as its search result gave it (shown, not checked).
bool ReadDayAround(const std::vector<CLogFile>& files, const std::string& fileName, off_t pos,
                   int date, size_t maxEach, CDayLines& out);

// "YYYY-MM-DD" to YYYYMMDD and back; 0 when it is no date.
int ParseDate(std::string_view text);
std::string FormatDate(int date);

}  // namespace chat

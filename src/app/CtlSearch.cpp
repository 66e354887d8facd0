/*
 * Carries a log search from option text to printed results. CheckSearchOptions turns the date and
 * limit strings into numbers, which the caller then hands to PrintSearch with the words and the
 * file list. PrintSearch converts the words from UTF-8 to Shift_JIS for chat::SearchLogs, then
 * turns the hits back to UTF-8 as one JSON object or as text lines, where Marked adds the bold.
 */
#include "app/CtlSearch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "chat/LogSearch.h"
#include "core/ControlServer.h"
#include "platform/CodePage.h"

namespace {

constexpr size_t kDefaultLimit = 20;
constexpr size_t kMaxLimit = 100000;

// Shift_JIS text with its marks in bold for a terminal. Marks count the
// UTF-16 units of the text as members see it (references turned back).
std::string Marked(const std::string& sjis, const std::vector<std::pair<size_t, size_t>>& marks) {
    const std::string utf8 = Cp932ToUtf8Refs(sjis);
    std::string out;
    // Marks are walked once and in step with the text, so they must come in ascending order. With
    // the text a, U+1F44D, b and the mark {1, 2}, bold opens at unit 1, the four-byte character
    // moves nUnit to 3, and bold closes before b.
    size_t nUnit = 0, iMark = 0;
    bool bIn = false;
    for (size_t i = 0; i < utf8.size();) {
        if (!bIn && iMark < marks.size() && nUnit >= marks[iMark].first) {
            out += "\x1b[1m";
            bIn = true;
        }
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length, so a character is never split. Escaping each one
        // separately keeps the bold codes themselves from being escaped.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out += EscapeForTerminal(utf8.substr(i, n), false);
        i += n;
        nUnit += n == 4 ? 2 : 1;
        if (bIn && nUnit >= marks[iMark].first + marks[iMark].second) {
            out += "\x1b[0m";
            bIn = false;
            ++iMark;
        }
    }
    // A mark that reaches the end of the text or beyond would otherwise leave bold on for later
    // output.
    if (bIn) out += "\x1b[0m";
    return out;
}

}  // namespace

std::string CheckSearchOptions(const std::string& since, const std::string& limit, int& nSince,
                               size_t& nLimit) {
    nSince = 0;
    nLimit = kDefaultLimit;
    // Zero from ParseDate means failure, and a zero nSince stands for no date given.
    if (!since.empty() && !(nSince = chat::ParseDate(since)))
        return "--since needs a date as YYYY-MM-DD, not " + since;
    if (!limit.empty()) {
        char* end = nullptr;
        const long long n = strtoll(limit.c_str(), &end, 10);
        // Trailing text such as "20x" stops at *end, and text without digits fails too. An
        // overflowing number saturates in strtoll and so exceeds kMaxLimit. Testing n < 1 first
        // keeps a negative number from wrapping in the cast.
        if (*end || n < 1 || static_cast<unsigned long long>(n) > kMaxLimit)
            return "--limit needs a number from 1 to " + std::to_string(kMaxLimit);
        nLimit = static_cast<size_t>(n);
    }
    return "";
}

int PrintSearch(const std::string& files, const std::vector<std::string>& wordsUtf8, int nSince,
                size_t nLimit, bool bJson) {
    chat::CSearchRequest request;
    for (const std::string& w : wordsUtf8) {
        std::string sjis;
        // As the door writes it: what Shift_JIS lacks is a reference.
        if (!IsUtf8Text(w)) {
            fprintf(stderr, "morvalenctl: a search word is not UTF-8 text\n");
            return kCtlUsage;
        }
        sjis = Utf8ToCp932Refs(w);
        // One argument can add several words, so the check for none looks at request.words, not at
        // the arguments.
        for (std::string& one : chat::SplitWords(sjis)) request.words.push_back(std::move(one));
    }
    if (request.words.empty()) {
        fprintf(stderr, "morvalenctl: search needs words\n");
        return kCtlUsage;
    }
    request.nSince = nSince;
    request.nLimit = nLimit;
    std::vector<chat::CLogFile> logs;
    for (size_t pos = 0; pos < files.size();) {
        size_t nl = files.find('\n', pos);
        // The last path may lack a newline; pos then becomes size + 1, which ends the loop.
        if (nl == std::string::npos) nl = files.size();
        chat::CLogFile f;
        if (chat::LogFileFromPath(files.substr(pos, nl - pos), f)) logs.push_back(std::move(f));
        pos = nl + 1;
    }
    const chat::CSearchResult r = chat::SearchLogs(logs, request);
    const bool bCut = r.eCut != chat::CSearchResult::ECut::kNone;
    if (bJson) {
        std::string out = "{\"results\":[";
        for (size_t i = 0; i < r.hits.size(); ++i) {
            const chat::CSearchHit& h = r.hits[i];
            std::string marks;
            // Marks {1, 2} and {5, 1} become [1,2],[5,1]; the outer brackets are added below.
            for (const auto& [at, len] : h.marks)
                marks += (marks.empty() ? "[" : ",[") + std::to_string(at) + "," +
                         std::to_string(len) + "]";
            out +=
                std::string(i ? "," : "") + "{\"date\":" + JsonString(chat::FormatDate(h.nDate)) +
                ",\"time\":" + JsonString(h.strTime) +
                ",\"name\":" + JsonString(Cp932ToUtf8Refs(h.strName)) +
                ",\"text\":" + JsonString(Cp932ToUtf8Refs(h.strText)) + ",\"marks\":[" + marks +
                "],\"file\":" + JsonString(h.strFile) + ",\"pos\":" + std::to_string(h.nPos) + "}";
        }
        out += "],\"more\":" + std::string(bCut ? "true" : "false") +
               ",\"bytes_read\":" + std::to_string(r.nBytesRead) + "}";
        printf("%s\n", out.c_str());
        return kCtlOk;
    }
    // Bold codes go only to a terminal, while names and texts are escaped for pipes and files too.
    const bool bTerm = isatty(STDOUT_FILENO);
    // A log may hold a peer's control bytes: never raw to the terminal.
    for (const chat::CSearchHit& h : r.hits)
        printf("%s %s %s: %s\n", chat::FormatDate(h.nDate).c_str(), h.strTime.c_str(),
               EscapeForTerminal(Cp932ToUtf8Refs(h.strName), false).c_str(),
               bTerm ? Marked(h.strText, h.marks).c_str()
                     : EscapeForTerminal(Cp932ToUtf8Refs(h.strText), false).c_str());
    // Finding nothing still returns kCtlOk; kCtlUsage is kept for unusable words.
    if (r.hits.empty()) printf("no results\n");
    if (bCut) printf("more results are older: raise --limit (%zu now)\n", nLimit);
    return kCtlOk;
}

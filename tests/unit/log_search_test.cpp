// Reading the chat logs back: which lines are messages, the lines of a file
// from its end, the channel's files, and the search over them (words, case,
// marks, pages, bounds, the day around a result). Real files in a temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "chat/LogHistory.h"
#include "chat/LogSearch.h"
#include "e2e/ChatClient.h"
#include "support/Daemon.h"

using chattest::Sjis;

namespace {

TEST(LogLines, OnlyLinesNoOtherEventCouldHaveWrittenAreMessages) {
    struct Case {
        std::string line;
        bool bMessage;
        std::string name, text;
    };
    const Case cases[] = {
        {"(09:05) A >> hi", true, "A", "hi"},
        {"(23:59) A >> ", true, "A", ""},
        {"(09:05) " + Sjis("太郎 >> こんにちは"), true, Sjis("太郎"), Sjis("こんにちは")},
        {"(09:05) A >> b >> c", true, "A", "b >> c"},
        {"(09:05) A >> &#128077;", true, "A", "&#128077;"},
        {"(24:00) A >> hi", false, "", ""},
        {"(9:05) A >> hi", false, "", ""},
        {"(09:05)   >> hi", true, " ", "hi"},  // a name of one space, as it was given
        {"(09:05)  >> hi", false, "", ""},     // names are never empty
        {"(09:05) A(127.0.0.1)" + Sjis("がログイン"), false, "", ""},
        // A member named "a >> b" logging in, failing, leaving, renamed:
        // read as messages they would be guesses.
        {"(09:05) a >> b(127.0.0.1)" + Sjis("がログイン"), false, "", ""},
        {"(09:05) a >> b(host.example)" + Sjis("がログインに失敗"), false, "", ""},
        {"(09:05) a >> b" + Sjis("がログオフ"), false, "", ""},
        {"(09:05) " + Sjis("名前変更：a >> b → c"), false, "", ""},
        {"(09:05) a >> b(127.0.0.1)" + Sjis("は管理者により退室させられました"), false, "", ""},
        {"(09:05) a >> b(::1)" + Sjis("は管理者により退室させられました：発言が多すぎます"), false,
         "", ""},
        {"(09:05) a(h.example)" + Sjis("は管理者により退室させられました：x >> y"), false, "", ""},
        // A message that only ends like an event line, with a space in the
        // would-be peer, cannot be one.
        {"(09:05) a >> see (my note)" + Sjis("がログイン"), true, "a",
         "see (my note)" + Sjis("がログイン")},
        {"garbage", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        chat::CMessageLine m;
        EXPECT_EQ(chat::ParseMessageLine(c.line, m), c.bMessage) << c.line;
        if (!c.bMessage) continue;
        EXPECT_EQ(m.name, c.name) << c.line;
        EXPECT_EQ(m.text, c.text) << c.line;
    }
}

std::vector<std::string> Backwards(const std::string& path, off_t end = -1) {
    chat::CBackwardLines r;
    std::vector<std::string> out;
    if (!r.Open(path, end)) return {"(no file)"};
    std::string_view line;
    off_t start = 0;
    while (r.Prev(line, start)) out.emplace_back(line);
    return out;
}

TEST(LogLines, ReadBackwardsOnlyWholeLinesAcrossChunks) {
    support::TempDir dir;
    const std::string path = dir / "a.txt";
    std::string big(chat::CBackwardLines::kChunk + 100, 'x');
    support::WriteFile(path, "one\r\n" + big + "\r\nlf only\ntwo\r\n(12:00) z >> torn");
    EXPECT_EQ(Backwards(path), (std::vector<std::string>{"two", "", big, "one"}));
    support::WriteFile(path, "(12:00) z >> torn");
    EXPECT_TRUE(Backwards(path).empty());
    support::WriteFile(path, "");
    EXPECT_TRUE(Backwards(path).empty());
}

TEST(LogFiles, AChannelsFilesAreThoseOfItsNameNewestFirst) {
    support::TempDir dir;
    const std::string folder = dir.path() + "/";
    for (const char* name : {"lobby_26_1231_2359.txt", "lobby_27_0104_0900.txt",
                             "lobby_x_27_0104_0901.txt", "lobby_27_0104_0900.txt.1",
                             "lobby_27_1304_0900.txt", "old_27_0101_0000.txt", "lobby.txt"})
        support::WriteFile(folder + name, "");
    std::vector<std::string> got;
    for (const chat::CLogFile& f :
         chat::ListChannelLogs(folder, "lobby", folder + "old_27_0101_0000.txt"))
        got.push_back(f.strBase);
    EXPECT_EQ(got, (std::vector<std::string>{"lobby_27_0104_0900.txt", "old_27_0101_0000.txt",
                                             "lobby_26_1231_2359.txt"}));
    support::WriteFile(folder + Sjis("雑談") + "_27_0104_0900.txt", "");  // not a UTF-8 name
    support::WriteFile(folder + "雑談_27_0104_0901.txt", "");
    auto ja = chat::ListChannelLogs(folder, Sjis("雑談"), "");
    ASSERT_EQ(ja.size(), 1u);
    EXPECT_EQ(ja[0].strBase, "雑談_27_0104_0901.txt");
    EXPECT_EQ(ja[0].nStartDate, 20270104);
}

TEST(LogFiles, RecentMessagesComeFromTheNewestFilesOldestFirst) {
    support::TempDir dir;
    const std::string folder = dir.path() + "/";
    support::WriteFile(folder + "c_27_0101_0000.txt", "(10:00) a >> 1\r\n(10:01) a >> 2\r\n");
    support::WriteFile(folder + "c_27_0102_0000.txt", "(10:00) a(h)" + Sjis("がログイン") +
                                                          "\r\n(10:02) a >> 3\r\n(10:03) a >> 4");
    auto files = chat::ListChannelLogs(folder, "c", "");
    EXPECT_EQ(chat::ReadRecentMessages(files, 19, 1 << 20),
              (std::vector<std::string>{"(10:00) a >> 1", "(10:01) a >> 2", "(10:02) a >> 3"}));
    EXPECT_EQ(chat::ReadRecentMessages(files, 2, 1 << 20),
              (std::vector<std::string>{"(10:01) a >> 2", "(10:02) a >> 3"}));
}

// A log written over days: its last change sets the date of its end.
class LogSearch : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() + "/";
        Write("c_27_0101_2300.txt",
              "(23:00) ann >> Hello World\r\n"
              "(23:10) bob >> " +
                  Sjis("こんにちは世界") +
                  "\r\n"
                  "(00:10) ann >> hello again\r\n"
                  "(00:11) bob(127.0.0.1)" +
                  Sjis("がログイン") +
                  "\r\n"
                  "(00:12) bob >> " +
                  Sjis("ＨＥＬＬＯ　ｗｏｒｌｄ") + "\r\n",
              "2027-01-02 00:30");
        Write("c_27_0103_0900.txt",
              "(09:00) ann >> hello hello world\r\n"
              "(09:01) cy >> nothing here\r\n"
              "(09:02) cy >> world, hello",
              "2027-01-03 09:05");
        Write("d_27_0103_0900.txt", "(09:00) zed >> hello world\r\n", "2027-01-03 09:05");
        files = chat::ListChannelLogs(folder, "c", "");
    }
    void Write(const std::string& name, const std::string& text, const char* modified) {
        support::WriteFile(folder + name, text);
        tm t{};
        strptime(modified, "%Y-%m-%d %H:%M", &t);
        t.tm_isdst = -1;
        utimbuf times{mktime(&t), mktime(&t)};
        utime((folder + name).c_str(), &times);
    }
    std::vector<std::string> Shown(const chat::CSearchResult& r) {
        std::vector<std::string> out;
        for (const chat::CSearchHit& h : r.hits) {
            std::string marks;
            for (auto [at, len] : h.marks)
                marks += " " + std::to_string(at) + "+" + std::to_string(len);
            out.push_back(chat::FormatDate(h.nDate) + " " + h.strTime + " " + h.strName + ":" +
                          marks);
        }
        return out;
    }
    chat::CSearchResult Find(const std::string& words, size_t limit = 50, std::string cursor = "",
                             size_t maxBytes = 0, int since = 0) {
        chat::CSearchRequest q;
        q.words = chat::SplitWords(words);
        q.nLimit = limit;
        q.strCursor = cursor;
        q.nMaxBytes = maxBytes;
        q.nSince = since;
        return chat::SearchLogs(files, q);
    }
    support::TempDir dir;
    std::string folder;
    std::vector<chat::CLogFile> files;
};

TEST_F(LogSearch, AllWordsNewestFirstLatinInEitherCaseMarked) {
    // The torn last line of the newer file is no result; days are reckoned
    // back from the file's last change; full-width Latin folds too.
    EXPECT_EQ(Shown(Find("world HELLO")),
              (std::vector<std::string>{"2027-01-03 09:00 ann: 0+5 6+5 12+5",
                                        "2027-01-02 00:12 bob: 0+5 6+5",
                                        "2027-01-01 23:00 ann: 0+5 6+5"}));
    EXPECT_EQ(Shown(Find(Sjis("世界"))), (std::vector<std::string>{"2027-01-01 23:10 bob: 5+2"}));
    EXPECT_TRUE(Find(Sjis("せかい")).hits.empty()) << "kana match only themselves";
    EXPECT_TRUE(Find("bob").hits.empty()) << "names are not searched, only what was said";
    EXPECT_EQ(Find(Sjis("こんにちは　世界")).hits.size(), 1u) << "a full-width space splits words";
}

// Marks count the text as members see it, one per UTF-16 unit: a reference
// the door turns back is its character (an emoji two units), one to a
// character Shift_JIS has stays as typed; a word given as a reference
// finds it.
TEST_F(LogSearch, MarksCountReferencesAsTheCharactersMembersSee) {
    Write("e_27_0104_1000.txt",
          "(10:00) ann >> ok &#128077; tea\r\n(10:01) bob >> &#65; tea &#233;\r\n",
          "2027-01-04 10:05");
    files = chat::ListChannelLogs(folder, "e", "");
    EXPECT_EQ(Shown(Find("tea")),
              (std::vector<std::string>{"2027-01-04 10:01 bob: 6+3", "2027-01-04 10:00 ann: 6+3"}));
    EXPECT_EQ(Shown(Find("&#128077;")), (std::vector<std::string>{"2027-01-04 10:00 ann: 3+2"}));
    EXPECT_EQ(Shown(Find("&#233;")), (std::vector<std::string>{"2027-01-04 10:01 bob: 10+1"}));
}

// A reference the door keeps as text (a C1 control, a line separator)
// counts as the characters it is written with, as members see it.
TEST_F(LogSearch, MarksCountAReferenceKeptAsTextByItsCharacters) {
    Write("f_27_0104_1000.txt", "(10:00) ann >> &#133; tea &#8232; tea\r\n", "2027-01-04 10:05");
    files = chat::ListChannelLogs(folder, "f", "");
    EXPECT_EQ(Shown(Find("tea")), (std::vector<std::string>{"2027-01-04 10:00 ann: 7+3 19+3"}));
}

TEST_F(LogSearch, WordsThatOverlapThemselvesAreFoundAndMarkedWhole) {
    Write("e_27_0104_0900.txt", "(09:00) ann >> xABabab aaab ababa\r\n", "2027-01-04 09:05");
    files = chat::ListChannelLogs(folder, "e", "");
    EXPECT_EQ(Shown(Find("abab aab")),
              (std::vector<std::string>{"2027-01-04 09:00 ann: 1+6 9+3 13+4"}));
    EXPECT_EQ(Shown(Find("baba")), (std::vector<std::string>{"2027-01-04 09:00 ann: 2+4 14+4"}));
    EXPECT_TRUE(Find("ababab ababb").hits.empty());
}

// A word is found whatever bytes its characters are written with: a letter
// in either case or width in the same word, a double-byte character whose
// second byte is a capital letter (カ is 0x83 0x4A) only as itself.
TEST_F(LogSearch, WordsAreFoundWhateverBytesTheirLettersAreWrittenWith) {
    Write("g_27_0104_1000.txt",
          "(10:00) ann >> x" + Sjis("Ｎｅ") + "Ed" + Sjis("ｌＥ") +
              " y\r\n"
              "(10:01) bob >> " +
              Sjis("カメラ") +
              " jmera\r\n"
              "(10:02) cy >> tea " +
              Sjis("ＴＥＡ") + "\r\n",
          "2027-01-04 10:05");
    files = chat::ListChannelLogs(folder, "g", "");
    EXPECT_EQ(Shown(Find("neEDle")), (std::vector<std::string>{"2027-01-04 10:00 ann: 1+6"}));
    EXPECT_EQ(Shown(Find(Sjis("ＮＥＥＤＬＥ"))),
              (std::vector<std::string>{"2027-01-04 10:00 ann: 1+6"}));
    EXPECT_EQ(Shown(Find(Sjis("カメ"))), (std::vector<std::string>{"2027-01-04 10:01 bob: 0+2"}));
    EXPECT_EQ(Shown(Find("JMERA")), (std::vector<std::string>{"2027-01-04 10:01 bob: 4+5"}));
    EXPECT_TRUE(Find(Sjis("カ") + "mera").hits.empty());
    EXPECT_EQ(Shown(Find("Tea")), (std::vector<std::string>{"2027-01-04 10:02 cy: 0+3 4+3"}));
}

// A line read in two chunks, the word split between them ("nee" in the one
// before, "dle" in the last), is found and marked as any other, by pages of
// one chunk each as well.
TEST_F(LogSearch, AWordAcrossTheEdgeOfAChunkIsFound) {
    const std::string last = "(10:02) cy >> " + std::string(1000, 'o') + "\r\n";
    const std::string tail(chat::CBackwardLines::kChunk - 5 - last.size(), 'z');
    Write("h_27_0104_1000.txt",
          "(10:00) ann >> needle\r\n(10:01) bob >> nee" + ("dle" + tail) + "\r\n" + last,
          "2027-01-04 10:05");
    files = chat::ListChannelLogs(folder, "h", "");
    const std::vector<std::string> want{"2027-01-04 10:01 bob: 0+6", "2027-01-04 10:00 ann: 0+6"};
    EXPECT_EQ(Shown(Find("NEEDLE")), want);
    std::vector<std::string> all;
    std::string cursor;
    for (int nPages = 0; nPages < 10; ++nPages) {
        chat::CSearchResult r = Find("needle", 50, cursor, 1);
        for (const std::string& s : Shown(r)) all.push_back(s);
        cursor = r.strCursor;
        if (cursor.empty()) break;
    }
    EXPECT_EQ(all, want);
}

TEST_F(LogSearch, PagesGoOnWhereTheLimitOrTheByteBoundCut) {
    chat::CSearchResult first = Find("hello", 2);
    EXPECT_EQ(first.eCut, chat::CSearchResult::ECut::kLimit);
    EXPECT_EQ(Shown(first), (std::vector<std::string>{"2027-01-03 09:00 ann: 0+5 6+5",
                                                      "2027-01-02 00:12 bob: 0+5"}));
    chat::CSearchResult second = Find("hello", 2, first.strCursor);
    EXPECT_EQ(Shown(second),
              (std::vector<std::string>{"2027-01-02 00:10 ann: 0+5", "2027-01-01 23:00 ann: 0+5"}));
    EXPECT_TRUE(Find("hello", 2, second.strCursor).hits.empty());

    // A bound of one byte reads one chunk per file at a time: every page
    // says it was cut, and the pages together hold every result once.
    std::vector<std::string> all;
    std::string cursor;
    int nPages = 0;
    for (;; ++nPages) {
        chat::CSearchResult r = Find("hello", 50, cursor, 1);
        for (const std::string& s : Shown(r)) all.push_back(s);
        if (r.strCursor.empty()) break;
        EXPECT_EQ(r.eCut, chat::CSearchResult::ECut::kBytes);
        EXPECT_LE(r.nBytesRead, chat::CBackwardLines::kChunk);
        cursor = r.strCursor;
    }
    EXPECT_GE(nPages, 1);
    EXPECT_EQ(all, Shown(Find("hello")));

    EXPECT_EQ(Shown(Find("hello", 50, "", 0, 20270102)).size(), 3u) << "since the 2nd";
    EXPECT_TRUE(Find("hello", 50, "nonsense").bBadCursor);
    EXPECT_TRUE(Find("hello", 50, "other_27_0101_0000.txt|0|20270101|0").bBadCursor);
}

TEST_F(LogSearch, TheDayAroundAResultEndsWhereTheClockWentBack) {
    chat::CSearchResult r = Find("again");
    ASSERT_EQ(r.hits.size(), 1u);
    chat::CDayLines day;
    ASSERT_TRUE(
        chat::ReadDayAround(files, r.hits[0].strFile, r.hits[0].nPos, r.hits[0].nDate, 200, day));
    ASSERT_EQ(day.lines.size(), 2u);
    EXPECT_EQ(day.nHit, 0);
    EXPECT_EQ(day.lines[0].strText, "hello again");
    EXPECT_EQ(day.lines[1].strName, "bob");

    r = Find(Sjis("世界"));
    ASSERT_TRUE(chat::ReadDayAround(files, r.hits[0].strFile, r.hits[0].nPos, 0, 1, day));
    EXPECT_EQ(day.nHit, 1);
    ASSERT_EQ(day.lines.size(), 2u);
    EXPECT_EQ(day.lines[0].strText, "Hello World");
    EXPECT_FALSE(day.bCut);

    EXPECT_FALSE(chat::ReadDayAround(files, r.hits[0].strFile, r.hits[0].nPos + 1, 0, 200, day))
        << "a position inside a line";
    EXPECT_FALSE(chat::ReadDayAround(files, "d_27_0103_0900.txt", 0, 0, 200, day))
        << "another channel's file";
}

TEST_F(LogSearch, ADayLongerThanWhatIsReadSaysItIsCut) {
    // Long lines fill what is read ahead of the line before maxEach does.
    const std::string long1(100000, 'x');
    std::string text = "(09:00) ann >> first\r\n";
    for (int i = 0; i < 4; ++i)
        text += "(09:0" + std::to_string(i + 1) + ") bob >> " + long1 + "\r\n";
    Write("f_27_0104_0900.txt", text, "2027-01-04 09:10");
    files = chat::ListChannelLogs(folder, "f", "");
    chat::CDayLines day;
    ASSERT_TRUE(chat::ReadDayAround(files, "f_27_0104_0900.txt", 0, 20270104, 3, day));
    EXPECT_LT(day.lines.size(), 4u);
    EXPECT_TRUE(day.bCut) << day.lines.size() << " lines";
}

}  // namespace

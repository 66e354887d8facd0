// The room-log download against the real morvalend: a page's key code, a
// chat member who logs in with it, and the ZIP that the web service builds
// from the channel's log, read back by unzip and by Python's zipfile. The
// server's temporary folder is the test's own, so that every case can show
// that no "Mor*.tmp" is left.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"

namespace {

using chattest::ChatClient;
using chattest::Sjis;
using webtest::Reply;

// Zone without daylight saving that needs no tzdata, far from UTC, so a
// date taken in UTC shows. The server gets the same one.
const char* const kZone = "JST-9";
struct LocalZone {
    LocalZone() {
        setenv("TZ", kZone, 1);
        tzset();
    }
};
const LocalZone g_zone;

// What Python's zipfile reads from an archive (every CRC checked).
struct Entry {
    std::string nameHex;    // the stored name bytes
    std::string nameCp932;  // the name decoded as cp932, in UTF-8
    int method = -1;
    std::string date;    // "YYYY-MM-DD hh:mm:ss" as stored
    std::string extras;  // UTF-8 flag / extra length / comment length / attributes
    std::string data;
};
struct Archive {
    bool ok = false;
    bool unzipOk = false;  // unzip -t accepts it
    size_t commentLength = 0;
    std::vector<Entry> entries;
};

const char* const kReadZip = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(len(z.comment), len(z.infolist()))
for i, zi in enumerate(z.infolist()):
    raw = zi.filename.encode('utf-8' if zi.flag_bits & 0x800 else 'cp437')
    open('%s/%d.bin' % (sys.argv[2], i), 'wb').write(z.read(zi))
    print(raw.hex(), raw.decode('cp932', 'replace').encode('utf-8').hex(), zi.compress_type,
          '%04d-%02d-%02d %02d:%02d:%02d' % zi.date_time,
          '%d/%d/%d/%d' % (zi.flag_bits & 0x800, len(zi.extra), len(zi.comment), zi.external_attr))
)PY";

// The expected entry date: the file's mtime in local time, to two seconds.
std::string DosDateOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "no file";
    tm t{};
    localtime_r(&st.st_mtime, &t);
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec & ~1);
    return buf;
}

class RoomLogServer : public ::testing::Test {
protected:
    static constexpr int kTimeout = 20000;  // ms without data; builds are throttled

    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(d.dir / "root");
        fs::create_directories(d.dir / "system");
        fs::create_directories(Tmp());
        support::WriteFile(d.dir / "root/index.htm", "KEY=###KEYCODE###\n");
        support::WriteFile(d.dir / "system/404.htm", "not here\n");
        support::WriteFile(d.dir / "system/503.htm", "unavailable\n");
        d.env["TMPDIR"] = Tmp();
        d.env["TZ"] = kZone;
        d.WriteSettings("Root=" + d.dir / "root/" + "\nSystem=" + d.dir / "system/" +
                            "\nLog=" + d.dir / "log/" + "\n",
                        "", "SrvName=Morvalen\n",
                        "[lobby]\n[" + kZatsudan + "]\n[a/b]\n[caf&#233;]\n");
        ASSERT_TRUE(d.Start()) << d.Stderr();
    }

    void TearDown() override { EXPECT_EQ(TempLeft(), std::vector<std::string>{}); }

    std::string Tmp() const { return d.dir / "tmp"; }

    // Names of "Mor*.tmp" files in the server's temporary folder.
    std::vector<std::string> TempLeft() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(Tmp(), ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind("Mor", 0) == 0 && n.size() > 7 && n.substr(n.size() - 4) == ".tmp")
                left.push_back(n);
        }
        return left;
    }
    bool WaitTemps(size_t atLeast, int ms = 10000) const {
        for (int waited = 0; waited < ms; waited += 5) {
            if (TempLeft().size() >= atLeast) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool WaitNoTemps(int ms = 15000) const {
        for (int waited = 0; waited < ms; waited += 20) {
            if (TempLeft().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A fresh key code, as a served page carries it.
    std::string PageKey() {
        Reply r = webtest::Parse(support::HttpRaw(d.webPort, "GET /index.htm HTTP/1.0\r\n\r\n"));
        size_t at = r.body.find("KEY=");
        if (at == std::string::npos) return "";
        return r.body.substr(at + 4, r.body.find('\n', at) - at - 4);
    }

    // A chat member logged in to room with that key (none when key is empty).
    std::unique_ptr<ChatClient> Member(const std::string& room, const std::string& user,
                                       const std::string& key) {
        auto c = std::make_unique<ChatClient>(d.chatPort);
        c->Select(room);
        chattest::Fields login = {{"CMD", "LOGIN"}, {"USER", user}};
        if (!key.empty()) login.push_back({"KEY", key});
        c->Send(login);
        EXPECT_NE(c->Block().find("RES:OK\n"), std::string::npos);
        c->Block();  // member list
        return c;
    }

    // Says text and waits for it to come back: the log line is written by then.
    static void Say(ChatClient& c, const std::string& text) {
        c.Msg(text);
        for (int i = 0; i < 20; ++i)
            if (c.Block().find("DAT:" + text + "\n") != std::string::npos) return;
        ADD_FAILURE() << "no echo of " << text;
    }

    // The chat-log file of a channel (named by its UTF-8 name).
    std::string LogPath(const std::string& utf8Name) const {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(d.dir / "chat_log", ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind(utf8Name + "_", 0) == 0) return e.path().string();
        }
        return "";
    }
    // Makes a channel's log about `bytes` longer, so that its build lasts
    // (the worker reads 32 KiB per 10 ms).
    void Pad(const std::string& utf8Name, size_t bytes) const {
        std::string line = "(00:00) pad >> " + std::string(100, 'x') + "\r\n";
        std::string text;
        while (text.size() < bytes) text += line;
        std::string path = LogPath(utf8Name);
        ASSERT_FALSE(path.empty());
        FILE* f = fopen(path.c_str(), "ab");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    static std::string Target(const std::string& room, const std::string& key,
                              const std::string& path = "/MorvalenLog.zip") {
        return path + "?room=" + room + "&key=" + key;
    }
    Reply Get(const std::string& target) {
        return webtest::Parse(
            support::HttpRaw(d.webPort, "GET " + target + " HTTP/1.0\r\n\r\n", kTimeout));
    }
    // A request sent now and read later.
    int Begin(const std::string& target) {
        int fd = support::Connect(d.webPort);
        support::SendAll(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
        return fd;
    }
    static Reply Finish(int fd) {
        Reply r = webtest::Parse(support::RecvAll(fd, kTimeout));
        close(fd);
        return r;
    }

    Archive Read(const Reply& r) {
        Archive a;
        static int s_count = 0;
        std::string dir = d.dir / ("zip" + std::to_string(++s_count));
        std::filesystem::create_directories(dir);
        std::string path = dir + "/got.zip";
        support::WriteFile(path, r.body);
        support::WriteFile(dir + "/read.py", kReadZip);
        a.unzipOk = system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
        std::istringstream in(
            support::Capture("python3 '" + dir + "/read.py' '" + path + "' '" + dir + "'"));
        size_t count = 0;
        if (!(in >> a.commentLength >> count)) return a;
        for (size_t i = 0; i < count; ++i) {
            Entry e;
            std::string day, time;
            if (!(in >> e.nameHex >> e.nameCp932 >> e.method >> day >> time >> e.extras)) return a;
            e.date = day + " " + time;
            e.data = support::ReadFile(dir + "/" + std::to_string(i) + ".bin");
            a.entries.push_back(e);
        }
        a.ok = true;
        return a;
    }

    // A 200 answer whose archive holds exactly one deflated entry `name`
    // with these bytes and that date.
    void ExpectArchive(const Reply& r, const std::string& name, const std::string& data,
                       const std::string& date) {
        webtest::ExpectCommonHead(r, "200 OK");
        EXPECT_EQ(r.Names(), (std::vector<std::string>{"Date", "Server", "Connection",
                                                       "Content-Type", "Content-length"}));
        EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
        Archive a = Read(r);
        EXPECT_TRUE(a.unzipOk);
        ASSERT_TRUE(a.ok) << r.body.size() << " bytes";
        EXPECT_EQ(a.commentLength, 0u);
        ASSERT_EQ(a.entries.size(), 1u);
        const Entry& e = a.entries[0];
        EXPECT_EQ(e.nameHex, support::Hex(name));
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.extras, "0/0/0/0");
        EXPECT_EQ(e.date, date);
        EXPECT_EQ(e.data.size(), data.size());
        EXPECT_TRUE(e.data == data) << "entry differs from the log";
    }
    void ExpectRefused(const Reply& r) {
        EXPECT_EQ(r.status, "HTTP/1.0 404 Not Found") << r.raw.substr(0, 200);
        EXPECT_EQ(r.body, "not here\n");
    }

    // 雑談 (Shift_JIS in the settings and on the wire, UTF-8 in file names).
    const std::string kZatsudan = Sjis("雑談");
    support::Daemon d;
};

// Suites are named after their file, so that ctest -R roomlog finds them.
using roomlog_download = RoomLogServer;

TEST_F(roomlog_download, ArchiveHoldsTheLogAsItWasAtTheRequest) {
    std::string key = PageKey();
    ASSERT_GE(key.size(), 8u) << key;
    auto a = Member("lobby", "alice", key);
    Say(*a, "hello");
    Say(*a, Sjis("こんにちは"));
    std::string log = LogPath("lobby");
    std::string before = support::ReadFile(log);
    ASSERT_NE(before.find(Sjis("こんにちは")), std::string::npos);
    std::string date = DosDateOf(log);

    Reply r = Get(Target("lobby", key));
    ExpectArchive(r, "lobby.txt", before, date);

    // One access-log line, written when the archive was handed to sending.
    std::vector<std::string> lines;
    for (auto& e : std::filesystem::directory_iterator(d.dir / "log")) {
        std::istringstream text(support::ReadFile(e.path().string()));
        for (std::string line; std::getline(text, line);)
            if (line.find(",/MorvalenLog.zip,") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("200,127.0.0.1(127.0.0.1),", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].find(",/")),
              ",/MorvalenLog.zip,room=lobby&key=" + key + "\r");

    // Lines after the request go to the log, which the chat side reopened,
    // and the next download holds the whole log of its own moment.
    Say(*a, "later");
    std::string after = support::ReadFile(log);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_NE(after.find("alice >> later\r\n", before.size()), std::string::npos);
    ExpectArchive(Get(Target("lobby", key)), "lobby.txt", after, DosDateOf(log));
}

TEST_F(roomlog_download, RefusalsAnswer404AndLeaveTheMarksAsTheyWere) {
    std::string key = PageKey();
    std::string otherKey = PageKey();
    ASSERT_NE(key, otherKey);
    auto a = Member("lobby", "alice", key);
    auto nokey = Member("lobby", "nokey", "");  // logged in without a key
    auto z = Member(kZatsudan, "zed", otherKey);
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, key);

    const struct {
        const char* why;
        std::string target;
    } cases[] = {
        {"no room", "/MorvalenLog.zip?key=" + key},
        {"empty room", Target("", key)},
        {"no such room", Target("nosuch", key)},
        {"room in another case", Target("Lobby", key)},
        {"room percent-encoded as UTF-8", Target("%E9%9B%91%E8%AB%87", otherKey)},
        {"room half percent-encoded", Target("%6", key)},
        {"no key", "/MorvalenLog.zip?room=lobby"},
        {"empty key, with a keyless member", Target("lobby", "")},
        {"key of nobody", Target("lobby", "0123ABCD")},
        {"key in another case", Target("lobby", lower)},
        {"key of another room's member", Target("lobby", otherKey)},
        {"path in another case is a file", Target("lobby", key, "/morvalenlog.zip")},
        // The name counts in the decoded path only.
        {"name in the query only is a file", "/x?room=lobby&key=" + key + "&MorvalenLog.zip"},
        {"decoded zero byte ends the path first", Target("lobby", key, "/a%00MorvalenLog.zip")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ExpectRefused(Get(c.target));
        EXPECT_EQ(TempLeft(), std::vector<std::string>{});
    }
    ExpectArchive(Get(Target("lobby", key)), "lobby.txt", support::ReadFile(LogPath("lobby")),
                  DosDateOf(LogPath("lobby")));
}

TEST_F(roomlog_download, EveryPathNamingTheArchiveDownloads) {
    std::string key = PageKey();
    auto a = Member("lobby", "alice", key);
    std::string log = LogPath("lobby");
    for (std::string target :
         {Target("lobby", key, "/logs/MorvalenLog.zip"),
          Target("lobby", key, "/MorvalenLog.zip.bak"),
          Target("lobby", key, "/dir/MorvalenLog.zip.htm"),
          // Named once decoded and once "../" is gone.
          Target("lobby", key, "/Morvalen%4Cog.zip"), Target("lobby", key, "/Morvalen../Log.zip"),
          "/MorvalenLog.zip?Room=lobby&KEY=" + key}) {
        SCOPED_TRACE(target);
        ExpectArchive(Get(target), "lobby.txt", support::ReadFile(log), DosDateOf(log));
    }
}

TEST_F(roomlog_download, JapaneseNameIsTheEntryNameInShiftJis) {
    std::string key = PageKey();
    auto z = Member(kZatsudan, Sjis("太郎"), key);
    Say(*z, Sjis("やあ"));
    std::string log = LogPath("雑談");
    ASSERT_FALSE(log.empty());
    Reply r = Get(Target(kZatsudan, key));
    ExpectArchive(r, kZatsudan + ".txt", support::ReadFile(log), DosDateOf(log));
    Archive a = Read(r);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].nameCp932, support::Hex("雑談.txt"));
}

// Browsers escape the query of a Shift_JIS page byte by byte: the escaped
// form names the channel when the raw one names none, and the mark it takes
// is given back under the same name.
TEST_F(roomlog_download, PercentEncodedNameIsTriedAfterTheRawOne) {
    std::string key = PageKey();
    auto z = Member(kZatsudan, Sjis("太郎"), key);
    Say(*z, Sjis("やあ"));
    std::string log = LogPath("雑談");
    std::string escaped;
    for (unsigned char c : kZatsudan) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += hex;
    }
    for (int round = 0; round < 2; ++round)
        ExpectArchive(Get(Target(escaped, key)), kZatsudan + ".txt", support::ReadFile(log),
                      DosDateOf(log));

    std::string lobbyKey = PageKey();
    auto a = Member("lobby", "alice", lobbyKey);
    Say(*a, "hi");
    std::string lobbyLog = LogPath("lobby");
    ExpectArchive(Get(Target("%6cobby", lobbyKey)), "lobby.txt", support::ReadFile(lobbyLog),
                  DosDateOf(lobbyLog));
}

// "charset=utf-8": the same log as UTF-8, references turned into their
// characters, the entry name flagged as UTF-8. Without it (or with
// charset=shift_jis) the archive is as ever.
TEST_F(roomlog_download, Utf8CharsetGivesTheLogAsUtf8WithAFlaggedName) {
    std::string key = PageKey();
    auto z = Member(kZatsudan, Sjis("太郎") + "&#128077;", key);
    Say(*z, Sjis("やあ") + " &#127471;&#127477; &#65; caf&#233;");
    Pad("雑談", 40000);  // several pieces: lines cut across them
    std::string log = LogPath("雑談");
    ASSERT_FALSE(log.empty());
    std::string asUtf8 = support::Capture("iconv -f CP932 -t UTF-8 '" + log + "'");
    for (auto [ref, ch] :
         {std::pair{"&#128077;", "👍"}, {"&#127471;", "🇯"}, {"&#127477;", "🇵"}, {"&#233;", "é"}})
        for (size_t at; (at = asUtf8.find(ref)) != std::string::npos;)
            asUtf8.replace(at, strlen(ref), ch);
    ASSERT_NE(asUtf8.find("太郎👍 >> やあ 🇯🇵 &#65; café\r\n"), std::string::npos);

    const std::string rooms[] = {kZatsudan, "%8EG%92k"};  // raw and escaped Shift_JIS
    for (const std::string& room : rooms) {
        Reply r = Get(Target(room, key) + "&charset=utf-8");
        webtest::ExpectCommonHead(r, "200 OK");
        Archive a = Read(r);
        EXPECT_TRUE(a.unzipOk);
        ASSERT_EQ(a.entries.size(), 1u) << room;
        EXPECT_EQ(a.entries[0].nameHex, support::Hex("雑談.txt"));
        EXPECT_EQ(a.entries[0].extras, "2048/0/0/0");
        EXPECT_EQ(a.entries[0].method, 8);
        EXPECT_EQ(a.entries[0].date, DosDateOf(log));
        EXPECT_TRUE(a.entries[0].data == asUtf8) << a.entries[0].data.substr(0, 300);
    }
    ExpectArchive(Get(Target(kZatsudan, key) + "&charset=Shift_JIS"), kZatsudan + ".txt",
                  support::ReadFile(log), DosDateOf(log));
    ExpectRefused(Get(Target(kZatsudan, key) + "&charset=latin1"));

    // A channel kept as "caf&#233;", named by the page in those bytes.
    std::string cafeKey = PageKey();
    auto c = Member("caf&#233;", "bob", cafeKey);
    Say(*c, "hi");
    EXPECT_FALSE(LogPath("café").empty()) << "the log file is named with the character";
    Reply r = Get(Target("caf%26%23233%3B", cafeKey) + "&charset=utf-8");
    Archive a = Read(r);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].nameHex, support::Hex("café.txt"));
    EXPECT_NE(a.entries[0].data.find("bob >> hi\r\n"), std::string::npos);
}

// A reference to a control or a line separator stays a reference in the
// UTF-8 log: a member cannot start a line of its own there.
TEST_F(roomlog_download, Utf8LogTakesNoLineBreakFromAReference) {
    std::string key = PageKey();
    auto z = Member(kZatsudan, "eve", key);
    Say(*z, "a&#133;b&#8232;c&#8233;d&#155;e&#10;f&#13;g");
    Reply r = Get(Target(kZatsudan, key) + "&charset=utf-8");
    Archive a = Read(r);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_NE(a.entries[0].data.find("eve >> a&#133;b&#8232;c&#8233;d&#155;e&#10;f&#13;g\r\n"),
              std::string::npos)
        << a.entries[0].data;
}

TEST_F(roomlog_download, ChannelWithoutALogGivesOneEmptyEntry) {
    // A name with '/' cannot be a file name: that channel never has a log.
    std::string key = PageKey();
    auto m = Member("a/b", "alice", key);
    Say(*m, "unlogged");
    Reply r = Get(Target("a/b", key));
    webtest::ExpectCommonHead(r, "200 OK");
    Archive a = Read(r);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].nameHex, support::Hex("a/b.txt"));
    EXPECT_EQ(a.entries[0].method, 8);
    EXPECT_EQ(a.entries[0].data, "");
}

TEST_F(roomlog_download, DownloadsAtOnceAndTheBusyMark) {
    const std::string k1 = PageKey(), k2 = PageKey();
    auto a = Member("lobby", "alice", k1);
    auto c = Member("lobby", "carol", k1);  // same key, a second member to mark
    auto b = Member(kZatsudan, "bob", k2);
    Pad("lobby", 2 << 20);
    Pad("雑談", 2 << 20);
    const std::string lobby = support::ReadFile(LogPath("lobby"));
    const std::string zatsudan = support::ReadFile(LogPath("雑談"));

    int first = Begin(Target("lobby", k1));
    int second = Begin(Target("lobby", k1));
    int other = Begin(Target(kZatsudan, k2));
    // Each accepted request has made its copy by now; the builds take
    // more than half a second each.
    ASSERT_TRUE(WaitTemps(3));
    // Both members with k1 are busy: the third request with it is refused.
    ExpectRefused(Get(Target("lobby", k1)));

    ExpectArchive(Finish(first), "lobby.txt", lobby, DosDateOf(LogPath("lobby")));
    ExpectArchive(Finish(second), "lobby.txt", lobby, DosDateOf(LogPath("lobby")));
    ExpectArchive(Finish(other), kZatsudan + ".txt", zatsudan, DosDateOf(LogPath("雑談")));
    // Handed to sending, the marks are gone and the key works again.
    EXPECT_EQ(Get(Target("lobby", k1)).status, "HTTP/1.0 200 OK");
}

TEST_F(roomlog_download, ClientLeavingDuringTheBuild) {
    const std::string key = PageKey();
    auto a = Member("lobby", "alice", key);
    Pad("lobby", 2 << 20);
    const std::string log = support::ReadFile(LogPath("lobby"));
    // Shutting down only the sending side is no leaving: HTTP/1.0 clients
    // may do that after their request.
    int half = Begin(Target("lobby", key));
    shutdown(half, SHUT_WR);
    ExpectArchive(Finish(half), "lobby.txt", log, DosDateOf(LogPath("lobby")));

    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        int fd = Begin(Target("lobby", key));
        ASSERT_TRUE(WaitTemps(1));
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        if (reset) {
            // A reset is seen at once: the mark goes with the connection,
            // while its archive is still being built. "At once" is the
            // server's next look at that socket: the next request may be
            // read first, in the same pass.
            std::string status;
            for (int i = 0; i < 20 && status != "HTTP/1.0 200 OK"; ++i) {
                status = Get(Target("lobby", key)).status;
                if (status != "HTTP/1.0 200 OK")
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(status, "HTTP/1.0 200 OK");
        } else {
            // An orderly close is seen when the archive is sent into it;
            // the mark was cleared when it was handed to sending.
            std::string status;
            for (int i = 0; i < 100 && status != "HTTP/1.0 200 OK"; ++i) {
                status = Get(Target("lobby", key)).status;
                if (status != "HTTP/1.0 200 OK")
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_EQ(status, "HTTP/1.0 200 OK");
        }
        // The abandoned archive goes once its worker is done.
        EXPECT_TRUE(WaitNoTemps());
    }
    EXPECT_TRUE(d.Running());
    EXPECT_FALSE(PageKey().empty());
}

TEST_F(roomlog_download, ShutdownDuringTheBuildLeavesNoTemporaryFile) {
    const std::string key = PageKey();
    auto a = Member("lobby", "alice", key);
    Pad("lobby", 16 << 20);  // several seconds of building
    int fd = Begin(Target("lobby", key));
    ASSERT_TRUE(WaitTemps(1));
    EXPECT_EQ(d.Stop(), 0);
    close(fd);
    EXPECT_EQ(TempLeft(), std::vector<std::string>{});
}

}  // namespace

// A log that cannot be written (a full disk: /dev/full fails for root too)
// is told on stderr once, and again only after a write has worked since.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"

using chattest::ChatClient;

namespace {

namespace fs = std::filesystem;

// The names a log started between a minute ago and two minutes ahead gets
// (prefix + "%y_%m%d_%H%M.txt"): each a link to /dev/full, or none.
void PointLogsAtFullDisk(const std::string& folder, const std::string& prefix, bool full) {
    fs::create_directories(folder);
    time_t now = time(nullptr);
    for (int minute = -1; minute <= 2; ++minute) {
        time_t t = now + minute * 60;
        tm local{};
        localtime_r(&t, &local);
        char name[64];
        strftime(name, sizeof name, "%y_%m%d_%H%M.txt", &local);
        std::string path = folder + "/" + prefix + name;
        fs::remove(path);
        if (full) fs::create_symlink("/dev/full", path);
    }
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> Regular(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) names.push_back(e.path().string());  // a link to /dev/full is not
    return names;
}

// SIGHUP starts new logs; the reload's line on stderr (naming the settings
// file) shows that the signal was taken.
void ReopenLogs(support::Daemon& d) {
    const std::string httpLog = d.dir / "http_log", rotated = d.dir / "rotated";
    fs::create_directories(rotated);
    for (const std::string& f : Regular(httpLog))
        fs::rename(f, rotated + "/" +
                          std::to_string(std::distance(fs::directory_iterator(rotated),
                                                       fs::directory_iterator())));
    const size_t nBefore = Count(d.Stderr(), d.SettingsPath());
    ASSERT_EQ(kill(d.pid, SIGHUP), 0);
    for (int i = 0; i < 500 && Count(d.Stderr(), d.SettingsPath()) == nBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(Count(d.Stderr(), d.SettingsPath()), nBefore);
}

TEST(LogWriteFailure, AFullChatLogIsToldOnceUntilAWriteWorksAgain) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    const std::string chatLog = d.dir / "chat_log";
    PointLogsAtFullDisk(chatLog, "lobby_", true);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string told = "Morvalen: ログファイル" + chatLog + "/lobby_";
    const std::string reason = "に書き込めません: No space left on device\n";

    ChatClient member(d.chatPort);
    member.Join("lobby", "m");  // the login line is the first lost
    for (const char* text : {"one", "two"}) {
        member.Msg(text);
        ASSERT_EQ(member.Block(), std::string("CMD:MSG\nUSER:m\nDATE:*\nDAT:") + text + "\n\n");
    }
    EXPECT_EQ(Count(d.Stderr(), told), 1u) << d.Stderr();
    EXPECT_EQ(Count(d.Stderr(), reason), 1u) << d.Stderr();

    // Room on the disk again: the next line is written, nothing is said.
    PointLogsAtFullDisk(chatLog, "lobby_", false);
    ReopenLogs(d);
    member.Msg("three");
    ASSERT_EQ(member.Block(), "CMD:MSG\nUSER:m\nDATE:*\nDAT:three\n\n");
    std::vector<std::string> written = Regular(chatLog);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(chattest::MaskTimes(support::ReadFile(written[0])), "(*) m >> three\r\n");
    EXPECT_EQ(Count(d.Stderr(), told), 1u) << d.Stderr();

    // Full again: told once more, once.
    fs::remove(written[0]);
    PointLogsAtFullDisk(chatLog, "lobby_", true);
    ReopenLogs(d);
    for (const char* text : {"four", "five"}) {
        member.Msg(text);
        ASSERT_EQ(member.Block(), std::string("CMD:MSG\nUSER:m\nDATE:*\nDAT:") + text + "\n\n");
    }
    EXPECT_EQ(Count(d.Stderr(), told), 2u) << d.Stderr();
    EXPECT_TRUE(d.Running());
    EXPECT_EQ(d.Stop(), 0);
}

// The descriptors of the server that are open on /dev/full.
int OpenOnFullDisk(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        n += fs::read_symlink(e.path(), ec) == "/dev/full";
    return n;
}

TEST(LogWriteFailure, AFullAccessLogIsToldOnceUntilAWriteWorksAgain) {
    support::Daemon d;
    const std::string httpLog = d.dir / "http_log";
    PointLogsAtFullDisk(httpLog, "", true);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string told = "Morvalen: ログファイル" + httpLog + "/";
    auto request = [&](const std::string& path) {
        std::string answer = support::HttpRaw(d.webPort, "GET " + path + " HTTP/1.0\r\n\r\n");
        ASSERT_EQ(answer.rfind("HTTP/1.0 ", 0), 0u) << answer;
    };
    request("/a");
    ASSERT_EQ(OpenOnFullDisk(d.pid), 1);
    request("/b");
    EXPECT_EQ(Count(d.Stderr(), told), 1u) << d.Stderr();
    EXPECT_NE(d.Stderr().find("に書き込めません: No space left on device\n"), std::string::npos);

    PointLogsAtFullDisk(httpLog, "", false);
    ReopenLogs(d);
    request("/c");
    ASSERT_EQ(Regular(httpLog).size(), 1u);
    EXPECT_NE(support::ReadFile(Regular(httpLog)[0]).find(",/c,"), std::string::npos);
    EXPECT_EQ(Count(d.Stderr(), told), 1u) << d.Stderr();

    fs::remove(Regular(httpLog)[0]);
    PointLogsAtFullDisk(httpLog, "", true);
    ReopenLogs(d);
    request("/d");
    ASSERT_EQ(OpenOnFullDisk(d.pid), 1);
    request("/e");
    EXPECT_EQ(Count(d.Stderr(), told), 2u) << d.Stderr();
    EXPECT_EQ(d.Stop(), 0);
}

}  // namespace

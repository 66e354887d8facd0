// Logs as an administrator rotates them: SIGHUP starts new access-log and
// chat-log files while every connection stays.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"

using chattest::ChatClient;

namespace {

// The one file of folder not moved away (not ending in ".1").
std::string Current(const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (n.size() < 2 || n.compare(n.size() - 2, 2, ".1") != 0) return n;
    return "";
}

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What logrotate does: move the files away, then SIGHUP. The next lines
// go to new files (of the same name unless the minute changed meanwhile),
// and none into the moved ones.
TEST(LogRotation, SighupStartsNewLogFilesAndKeepsTheMembersConnected) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::string httpLog = d.dir / "http_log", chatLog = d.dir / "chat_log";

    ChatClient member(d.chatPort);
    member.Join("lobby", "m");
    member.Msg("before");
    ASSERT_EQ(member.Block(), "CMD:MSG\nUSER:m\nDATE:*\nDAT:before\n\n");
    support::HttpRaw(d.webPort, "GET /before HTTP/1.0\r\n\r\n");
    std::vector<std::string> http = Files(httpLog), chat = Files(chatLog);
    ASSERT_EQ(http.size(), 1u);
    ASSERT_EQ(chat.size(), 1u);
    for (auto& [folder, name] : {std::pair{httpLog, http[0]}, std::pair{chatLog, chat[0]}})
        std::filesystem::rename(folder + "/" + name, folder + "/" + name + ".1");

    ASSERT_EQ(kill(d.pid, SIGHUP), 0);
    // The signal is taken on the loop, which says so on stderr.
    for (int i = 0; i < 500 && d.Stderr().find(d.SettingsPath()) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    support::HttpRaw(d.webPort, "GET /after HTTP/1.0\r\n\r\n");
    member.Msg("after");
    EXPECT_EQ(member.Block(), "CMD:MSG\nUSER:m\nDATE:*\nDAT:after\n\n") << "the member stays";
    ASSERT_TRUE(d.Running());

    std::vector<std::string> httpNow = Files(httpLog), chatNow = Files(chatLog);
    ASSERT_EQ(httpNow.size(), 2u);
    ASSERT_EQ(chatNow.size(), 2u);
    std::string oldHttp = support::ReadFile(httpLog + "/" + http[0] + ".1");
    std::string newHttp = support::ReadFile(httpLog + "/" + Current(httpNow));
    EXPECT_NE(oldHttp.find(",/before,"), std::string::npos);
    EXPECT_EQ(oldHttp.find(",/after,"), std::string::npos);
    EXPECT_EQ(newHttp.find(",/before,"), std::string::npos);
    EXPECT_NE(newHttp.find(",/after,"), std::string::npos);
    std::string oldChat = chattest::MaskTimes(support::ReadFile(chatLog + "/" + chat[0] + ".1"));
    std::string newChat = chattest::MaskTimes(support::ReadFile(chatLog + "/" + Current(chatNow)));
    EXPECT_EQ(oldChat,
              "(*) m(127.0.0.1)" + chattest::Sjis("がログイン") + "\r\n(*) m >> before\r\n");
    EXPECT_EQ(newChat, "(*) m >> after\r\n");
    EXPECT_EQ(d.Stop(), 0);
}

// The file is made by the first answer: a start (or a SIGHUP) that serves
// nothing leaves no empty file behind.
TEST(LogRotation, AStartThatServesNothingLeavesNoAccessLogFile) {
    support::Daemon d;
    d.WriteSettings();
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::string httpLog = d.dir / "http_log";
    ASSERT_EQ(kill(d.pid, SIGHUP), 0);
    for (int i = 0; i < 500 && d.Stderr().find(d.SettingsPath()) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Files(httpLog).empty());
    support::HttpRaw(d.webPort, "GET /first HTTP/1.0\r\n\r\n");
    ASSERT_EQ(d.Stop(), 0);
    std::vector<std::string> http = Files(httpLog);
    ASSERT_EQ(http.size(), 1u);
    EXPECT_NE(support::ReadFile(httpLog + "/" + http[0]).find(",/first,"), std::string::npos);
}

}  // namespace

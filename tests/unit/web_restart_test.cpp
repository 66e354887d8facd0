// Stopping and starting the web service inside one process: the access log
// closes with the listener and a new one opens with the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "core/MorvalenDoc.h"
#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "support/Daemon.h"

namespace {

using platform::CEventLoop;

// Runs the loop on this thread while a client thread talks to the server.
template <class F>
auto WhilePumping(F f) {
    auto result = std::async(std::launch::async, f);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        CEventLoop::Instance().RunOnce(5);
    return result.get();
}

std::vector<std::string> LogFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WebRestart, StopClosesTheLogAndStartAppendsToTheMinutesFile) {
    support::TempDir dir;
    int webPort = support::FreePort();
    int chatPort = support::FreePort();
    std::string log = dir / "log/";
    std::filesystem::create_directories(dir / "root");
    support::WriteFile(dir / "root/a.txt", "a");
    support::WriteFile(dir.path() + "/setting.ini",
                       "[WebSrv]\nPort=" + std::to_string(webPort) + "\nRoot=" + (dir / "root") +
                           "\nSystem=" + (dir / "sys") + "\nLog=" + log + "\n[ChatSrv]\nPort=" +
                           std::to_string(chatPort) + "\n[General]\nGetHostName=0\n");
    CMorvalenDoc::SetSettingsFile(dir / "setting.ini");
    CMorvalenDoc doc;
    doc.Initialize();
    ASSERT_TRUE(doc.IsWebRunning());

    auto get = [webPort](const std::string& path) {
        return support::HttpRaw(webPort, "GET " + path + " HTTP/1.0\r\n\r\n");
    };
    ASSERT_NE(WhilePumping([&] { return get("/a.txt?first"); }).find("\r\n\r\na"),
              std::string::npos);
    ASSERT_EQ(LogFiles(log).size(), 1u);

    // A connection that is open across the stop is answered, unrecorded.
    int held = WhilePumping([&] {
        int fd = support::Connect(webPort);
        support::SendAll(fd, "GET /a.txt?held HTTP/1.0\r\n");
        return fd;
    });
    for (int i = 0; i < 5; ++i) CEventLoop::Instance().RunOnce(5);
    doc.StopWebServer();
    std::string heldReply = WhilePumping([&] {
        support::SendAll(held, "\r\n");
        std::string r = support::RecvAll(held);
        close(held);
        return r;
    });
    EXPECT_NE(heldReply.find("200 OK"), std::string::npos);
    EXPECT_FALSE(support::Daemon::Accepts(webPort));

    doc.StartWebServer();
    ASSERT_TRUE(doc.IsWebRunning());
    WhilePumping([&] { return get("/a.txt?second"); });

    // Within one minute the same name is reopened and appended to (it was
    // once replaced, losing that minute's lines); across a minute boundary
    // a second file appears. Either way every answer made while the log was
    // open is kept in order, and nothing holds "held".
    auto names = LogFiles(log);
    ASSERT_GE(names.size(), 1u);
    ASSERT_LE(names.size(), 2u);
    std::string newest = support::ReadFile(log + names.back());
    EXPECT_NE(newest.find(",/a.txt,second\r\n"), std::string::npos);
    std::string all;
    for (auto& n : names) all += support::ReadFile(log + n);
    size_t first = all.find(",/a.txt,first\r\n");
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_LT(first, all.find(",/a.txt,second\r\n")) << all;
    EXPECT_EQ(all.find("held"), std::string::npos);
    doc.StopWebServer();
    doc.StopChatServer();
    // The last answer's lingering close ends before the loop stops running.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::LingeringCount() > 0 && std::chrono::steady_clock::now() < until)
        CEventLoop::Instance().RunOnce(5);
}

}  // namespace

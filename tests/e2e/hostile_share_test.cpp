// Hostile sharing against the real morvalend: paths that try to leave the
// share folder or reach a file's facts, names that try to become paths or
// pages, an upload without a login, uploads that stall, and a disk that
// cannot take the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ShareClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"

namespace {

using doortest::DoorClient;
using namespace sharetest;

class HostileShare : public ::testing::Test {
protected:
    void StartServer(const std::string& chatExtra = "") {
        d.WriteSettings("Log=" + d.dir / "http_log/" + "\nShare=" + Dir() + "\n", chatExtra, "",
                        "[lobby]\n");
        ASSERT_TRUE(d.Start(true)) << d.Stderr();
    }
    std::string Dir() const { return d.dir / "files/"; }
    webtest::Reply Get(const std::string& target) const {
        return webtest::Parse(support::HttpRaw(d.webPort, "GET " + target + " HTTP/1.0\r\n\r\n"));
    }
    support::Daemon d;
};

TEST_F(HostileShare, PathsReachNothingButAFinishedFileByItsId) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    const std::string address = Share(*alice, d.webPort, "a.txt", "shared words\n");
    ASSERT_FALSE(address.empty());
    const std::string id = address.substr(address.find("/share/") + 7, 32);
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    const std::string settings = support::ReadFile(d.SettingsPath());
    for (const std::string& target : std::vector<std::string>{
             std::string("/share/"), std::string("/share/../setting.ini"),
             "/share/%2e%2e/setting.ini", "/share/..%2fsetting.ini", "/share/" + id + ".inf/x",
             "/share/" + id + ".inf", "/share/" + upper + "/a.txt",
             "/share/" + id.substr(0, 31) + "/a.txt", "/share/" + id + "0/a.txt",
             "/share/../../../../etc/passwd"}) {
        webtest::Reply r = Get(target);
        EXPECT_EQ(r.status, "HTTP/1.0 404 Not Found") << target;
        EXPECT_EQ(r.body.find("Share="), std::string::npos) << target;
    }
    // The name after the id is the reader's: any name, even a climbing one,
    // finds the file, and only it (a NUL ends the path, as everywhere).
    for (const std::string& target :
         std::vector<std::string>{"/share/" + id + "/a.txt", "/share/" + id + "/other.htm",
                                  "/share/" + id + "/../../setting.ini", "/share/" + id,
                                  "/share/" + id + "%00/../setting.ini"}) {
        webtest::Reply r = Get(target);
        EXPECT_EQ(r.body, "shared words\n") << target;
    }
    EXPECT_NE(settings.find("Share="), std::string::npos);
}

TEST_F(HostileShare, NamesNeverBecomePathsOrPages) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    const std::string html = "<!DOCTYPE html><html><body><script>alert(document.cookie)</script>";
    struct Case {
        std::string name;
        const char* kept;  // as Content-Disposition's plain name says
    } cases[] = {
        {"../../setting.ini", "setting.ini"},
        {"..\\..\\evil.htm", "evil.htm"},
        {std::string("a\0b.htm", 7), "a_b.htm"},
        {"..", "file"},
        {"", "file"},
        {"x\r\nSet-Cookie: a=b.svg", "x__Set-Cookie:_a=b.svg"},
        {"q\"uote.html", "q_uote.html"},
    };
    for (const Case& c : cases) {
        std::string why;
        const std::string address = Share(*alice, d.webPort, c.name, html, &why);
        ASSERT_FALSE(address.empty()) << c.kept << ": " << why;
        alice->NextText();
        webtest::Reply r = Get(Target(address, d.webPort));
        EXPECT_EQ(r.body, html) << c.kept;
        EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream") << c.kept;
        EXPECT_EQ(r.Header("Content-Disposition")
                      .rfind("attachment; filename=\"" + std::string(c.kept) + "\"", 0),
                  0u)
            << r.Header("Content-Disposition");
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.Header("Set-Cookie"), "") << c.kept;
    }
    // Under random names only, nothing above the folder.
    for (const std::string& name : Folder(Dir()))
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}(\\.inf)?"))) << name;
    EXPECT_FALSE(std::filesystem::exists(d.dir / "setting.ini.inf"));
    EXPECT_EQ(Folder(Dir()).size(), 2 * std::size(cases));

    // A name that is no UTF-8 (a stray byte, an encoded surrogate) is kept
    // as UTF-8, so that every reader of the name (the header, the JSON of
    // morvalenctl) gets text.
    const std::string address = Share(*alice, d.webPort, "\xFF\xFEx\xED\xA0\x80.htm", html);
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(Get(Target(address, d.webPort)).Header("Content-Disposition"),
              "attachment; filename=\"__x___.htm\"; filename*=UTF-8''__x___.htm");
}

TEST_F(HostileShare, AMemberNotLoggedInIsRefusedAndItsBytesCloseTheDoor) {
    StartServer();
    DoorClient c(d.webPort);
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(Ask(c, d.webPort, "x.png", 10), "ERR MEMBER");
    c.SendRaw(doortest::MakeFrame({0x2, std::string(10, 'x')}));
    doortest::Frame f = c.Next();
    EXPECT_EQ(f.opcode, 0x8);
    EXPECT_EQ(f.CloseCode(), 1003);
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(Folder(Dir()).empty());
}

TEST_F(HostileShare, StalledUploadsAreClosedAtTheDeadlineAndLeaveNothing) {
    StartServer("SlowReader=1\n");
    std::vector<std::unique_ptr<DoorClient>> members;
    for (int i = 0; i < 50; ++i) {
        members.push_back(Member(d.webPort, "m" + std::to_string(i)));
        ASSERT_EQ(Ask(*members.back(), d.webPort, "slow.bin", 1 << 20).rfind("OK ", 0), 0u);
        SendBytes(*members.back(), std::string(1000, 'x'));
    }
    size_t nParts = 0;
    for (const std::string& name : Folder(Dir())) nParts += name.ends_with(".part") ? 1 : 0;
    EXPECT_EQ(nParts, 50u);
    for (auto& m : members) EXPECT_TRUE(m->Closed(5000));
    EXPECT_TRUE(Folder(Dir()).empty());
    // The server goes on.
    auto late = Member(d.webPort, "late");
    EXPECT_FALSE(Share(*late, d.webPort, "a.txt", "after\n").empty());
}

TEST_F(HostileShare, AFullDiskRefusesBeforeAByteAndLeavesNothing) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    // Files of this process may not grow past 256 KiB: the disk is full.
    ASSERT_EQ(system(("prlimit --pid " + std::to_string(d.pid) + " --fsize=262144").c_str()), 0);
    EXPECT_EQ(Ask(*alice, d.webPort, "big.bin", 1 << 20), "ERR DISK");
    EXPECT_TRUE(Folder(Dir()).empty());
    // The door stays open and a file that fits goes.
    EXPECT_FALSE(Share(*alice, d.webPort, "small.txt", "fits\n").empty());
    EXPECT_EQ(Folder(Dir()).size(), 2u);
}

TEST_F(HostileShare, AServerThatStopsMidUploadLeavesNoHalfFile) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    ASSERT_EQ(Ask(*alice, d.webPort, "half.bin", 1 << 20).rfind("OK ", 0), 0u);
    SendBytes(*alice, std::string(1000, 'x'));
    // Its answer says the bytes before it are in.
    EXPECT_EQ(Ask(*alice, d.webPort, "second.bin", 1), "ERR BUSY");
    EXPECT_EQ(Folder(Dir()).size(), 1u);
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_TRUE(Folder(Dir()).empty());
}

TEST_F(HostileShare, AChannelRemovedMidUploadLeavesNoFile) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    ASSERT_EQ(Ask(*alice, d.webPort, "half.bin", 2000).rfind("OK ", 0), 0u);
    SendBytes(*alice, std::string(1000, 'x'));
    EXPECT_EQ(Ask(*alice, d.webPort, "second.bin", 1), "ERR BUSY");
    const std::string cmd = std::string(MORVALENCTL_PATH) + " --settings '" + d.SettingsPath() +
                            "' channel remove lobby >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    SendBytes(*alice, std::string(1000, 'x'));
    EXPECT_TRUE(alice->Closed(5000));
    EXPECT_TRUE(Folder(Dir()).empty());
}

}  // namespace

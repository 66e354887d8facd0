// The headless server as an operator runs it.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/AsyncSocket.h"
#include "support/Daemon.h"

TEST(Daemon, StartsOnFreePortsAndSavesTheSettingsOnSigterm) {
    support::Daemon d;
    d.WriteSettings("", "", "SrvName=Box\n", "; kept after exit\n[Extra]\nk=v\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_NE(d.Stderr().find("Morvalen   Web:稼働中   Chat:稼働中\n"), std::string::npos);
    EXPECT_EQ(d.Stop(SIGTERM), 0);
    std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_NE(saved.find("; kept after exit\n[Extra]\nk=v\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("SrvName=Box"), std::string::npos);
    EXPECT_NE(saved.find("Port=" + std::to_string(d.webPort)), std::string::npos);
    EXPECT_NE(d.Stderr().find("Web:停止中   Chat:停止中"), std::string::npos);
}

TEST(Daemon, SigintAlsoShutsDownInOrder) {
    support::Daemon d;
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(d.Stop(SIGINT), 0);
}

TEST(Daemon, TakenWebPortReportsTheMessageAndChatStillRuns) {
    support::Daemon d;
    platform::CAsyncSocket blocker;
    ASSERT_TRUE(blocker.Create(d.webPort));
    ASSERT_TRUE(blocker.Listen());
    d.WriteSettings();
    ASSERT_TRUE(d.Start(false)) << d.Stderr();
    std::string err = d.Stderr();
    EXPECT_NE(err.find("Morvalen: ポート" + std::to_string(d.webPort) + "番がすでに他のアプリケーション"),
              std::string::npos)
        << err;
    EXPECT_TRUE(support::Daemon::Accepts(d.chatPort));
    EXPECT_NE(err.find("Web:停止中   Chat:稼働中"), std::string::npos) << err;
    EXPECT_EQ(d.Stop(), 0);
}

TEST(Daemon, BothPortsEqualMakesChatFail) {
    support::Daemon d;
    d.chatPort = d.webPort;
    d.WriteSettings();
    ASSERT_TRUE(d.Start(false)) << d.Stderr();
    std::string err = d.Stderr();
    EXPECT_NE(err.find("ポート" + std::to_string(d.webPort) + "番がすでに"), std::string::npos) << err;
    EXPECT_NE(err.find("Web:稼働中   Chat:停止中"), std::string::npos) << err;
    EXPECT_EQ(d.Stop(), 0);
}

// A second server on the same settings file exits 1 with one line naming
// the file, touching nothing; also when it reaches the file through a link
// to it or through a linked folder.
TEST(Daemon, SecondInstanceOnTheSameSettingsExitsOneWithOneLine) {
    support::Daemon d;
    ASSERT_TRUE(d.Start());
    std::filesystem::create_symlink(d.SettingsPath(), d.dir / "link.ini");
    std::filesystem::create_directory_symlink(d.Dir(), d.dir / "linked");
    const std::string before = support::ReadFile(d.SettingsPath());
    const std::string real = std::filesystem::canonical(d.SettingsPath()).string();
    for (const std::string& path : {d.SettingsPath(), d.dir / "link.ini", d.dir / "linked/setting.ini"}) {
        std::string out = d.dir / "second.txt";
        std::string cmd = std::string(MORVALEND_PATH) + " --settings " + path + " >" + out + " 2>&1";
        EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 1) << path;
        std::string named = path == real ? path : path + " (" + real + ")";
        EXPECT_EQ(support::ReadFile(out),
                  "Morvalen: 設定ファイル" + named + "は別のサーバーが使用中です\n");
        EXPECT_TRUE(d.Running());
    }
    EXPECT_FALSE(std::filesystem::exists(d.dir / "link.ini.lock"));
    EXPECT_EQ(support::ReadFile(d.SettingsPath()), before);
    EXPECT_TRUE(std::filesystem::is_symlink(d.dir / "link.ini"));
}

// A settings file reached through a link is saved into the file the link
// names, the link staying a link; the save's temporary file lies beside the
// real file (a folder in the way beside the link changes nothing).
TEST(Daemon, SettingsThroughALinkAreSavedIntoTheRealFile) {
    support::Daemon d;
    d.WriteSettings("", "", "SrvName=Linked\n", "[lobby]\nMSG=hi\n");
    std::filesystem::create_directories(d.dir / "real");
    std::filesystem::create_directories(d.SettingsPath() + ".tmp");
    std::filesystem::rename(d.SettingsPath(), d.dir / "real/setting.ini");
    std::filesystem::create_symlink("real/setting.ini", d.SettingsPath());
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_TRUE(std::filesystem::exists(d.dir / "real/setting.ini.lock"));
    EXPECT_FALSE(std::filesystem::exists(d.SettingsPath() + ".lock"));
    EXPECT_EQ(d.Stop(), 0) << d.Stderr();
    EXPECT_TRUE(std::filesystem::is_symlink(d.SettingsPath()));
    std::string saved = support::ReadFile(d.dir / "real/setting.ini");
    EXPECT_NE(saved.find("SrvName=Linked\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[lobby]\nMSG=hi\nPASS=\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("GetHostName=0"), std::string::npos) << saved;
    EXPECT_FALSE(std::filesystem::exists(d.dir / "real/setting.ini.tmp"));
}

TEST(Daemon, HelpVersionAndUnknownArguments) {
    std::string program = MORVALEND_PATH;
    EXPECT_EQ(support::Capture(program + " -V"), "Morvalen " MORVALEN_VERSION "\n");
    EXPECT_EQ(support::Capture(program + " --version"), "Morvalen " MORVALEN_VERSION "\n");
    EXPECT_EQ(WEXITSTATUS(system((program + " -h >/dev/null").c_str())), 0);
    EXPECT_EQ(WEXITSTATUS(system((program + " --bogus 2>/dev/null").c_str())), 2);

    // The help gives every key the server saves, with the value a first
    // start saves: the defaults for that settings file (the ports and
    // GetHostName, set for the test, are compared by value).
    support::Daemon d;
    d.WriteSettings();
    std::string help = support::Capture(program + " --help --settings " + d.SettingsPath());
    EXPECT_EQ(help, support::Capture(program + " -h --settings " + d.SettingsPath()));
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_EQ(d.Stop(), 0);
    std::istringstream saved(support::ReadFile(d.SettingsPath()));
    int keys = 0;
    for (std::string line; std::getline(saved, line);) {
        if (line.empty() || line[0] == '[') continue;
        ++keys;
        if (line.rfind("Port=", 0) == 0 || line.rfind("GetHostName=", 0) == 0) continue;
        // A long value puts its meaning on the next line.
        EXPECT_TRUE(help.find("\n    " + line + " ") != std::string::npos ||
                    help.find("\n    " + line + "\n") != std::string::npos)
            << line << "\n"
            << help;
    }
    EXPECT_EQ(keys, 10) << support::ReadFile(d.SettingsPath());
    for (const std::string& text : {std::string("\n    Port=80 "), std::string("\n    Port=12000 "),
                                    std::string("\n    GetHostName=1 "), std::string("--settings FILE"), std::string("--check"),
                                    std::string("-V, --version"), std::string("SIGHUP"),
                                    std::string("SIGTERM"), d.SettingsPath() + ".lock"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

TEST(Daemon, AnAnswerHandedOverJustBeforeShutdownArrivesWhole) {
    support::Daemon d;
    std::filesystem::create_directories(d.dir / "public_html");
    std::string body(1 << 20, 'b');
    support::WriteFile(d.dir / "public_html/big.bin", body);
    ASSERT_TRUE(d.Start());
    // A small receive window keeps most of the answer in the server's kernel.
    int fd = support::Connect(d.webPort, 16 * 1024);
    ASSERT_GE(fd, 0);
    // Lines after the request are never read, and the client reads nothing
    // before the server stops: the answer waits in the kernel, and closing
    // without the lingering drain would reset it away.
    std::string extra;
    for (int i = 0; i < 200; ++i) extra += "X-Filler: " + std::string(40, 'x') + "\r\n";
    ASSERT_TRUE(support::SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n" + extra));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(d.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string answer = support::RecvAll(fd, 3000);
    close(fd);
    ASSERT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer.size();
    size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(answer.size() - head - 4, body.size());
    EXPECT_EQ(d.Stop(), 0);
}

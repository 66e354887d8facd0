// The headless server as an operator runs it.
#include <gtest/gtest.h>

#include "platform/AsyncSocket.h"
#include "support/Daemon.h"

TEST(Daemon, StartsOnFreePortsAndSavesTheSettingsOnSigterm) {
    support::Daemon d;
    d.WriteSettings("", "", "SrvName=Box\n", "; gone after exit\n[Extra]\nk=v\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_NE(d.Stderr().find("Morvalen   Web:稼働中   Chat:稼働中\n"), std::string::npos);
    EXPECT_EQ(d.Stop(SIGTERM), 0);
    std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_EQ(saved.find("gone after exit"), std::string::npos);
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

TEST(Daemon, SecondInstanceOnTheSameSettingsExitsOneSilently) {
    support::Daemon d;
    ASSERT_TRUE(d.Start());
    std::string out = d.dir / "second.txt";
    std::string cmd = std::string(MORVALEND_PATH) + " --settings " + d.SettingsPath() + " >" + out +
                      " 2>&1";
    EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 1);
    EXPECT_EQ(support::ReadFile(out), "");
    EXPECT_TRUE(d.Running());
}

TEST(Daemon, HelpVersionAndUnknownArguments) {
    EXPECT_EQ(WEXITSTATUS(system((std::string(MORVALEND_PATH) + " --help >/dev/null").c_str())), 0);
    EXPECT_EQ(WEXITSTATUS(system((std::string(MORVALEND_PATH) + " --version >/dev/null").c_str())), 0);
    EXPECT_EQ(WEXITSTATUS(system((std::string(MORVALEND_PATH) + " --bogus 2>/dev/null").c_str())), 2);
}

// A settings file that cannot be saved at exit: the old file stays whole,
// the operator reads why on stderr, and morvalend exits 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "support/Daemon.h"

namespace {

struct CSaveCase {
    const char* name;
    bool bRemoveFolder;  // else the temporary name beside it is taken by a folder
};

class SettingsSaveFailure : public ::testing::TestWithParam<CSaveCase> {};

TEST_P(SettingsSaveFailure, IsReportedAndExitsOne) {
    namespace fs = std::filesystem;
    support::Daemon d;
    const std::string conf = d.dir / "conf";
    fs::create_directories(conf);
    const std::string settings = conf + "/setting.ini";
    const std::string text = "[WebSrv]\nPort=" + std::to_string(d.webPort) + "\n[ChatSrv]\nPort=" +
                             std::to_string(d.chatPort) + "\n[General]\nGetHostName=0\n[lobby]\n";
    support::WriteFile(settings, text);
    ASSERT_TRUE(d.Start(true, {"--settings", settings})) << d.Stderr();

    if (GetParam().bRemoveFolder) {
        // The server may still be making a file there (its control socket)
        // while the folder is emptied: try again until it is gone.
        std::error_code ec;
        for (int i = 0; i < 50 && (fs::remove_all(conf, ec), fs::exists(conf)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(fs::exists(conf));
    } else
        fs::create_directories(settings + ".tmp/blocker");
    EXPECT_EQ(d.Stop(), 1) << GetParam().name;
    const std::string err = d.Stderr();
    EXPECT_NE(err.find("Morvalen: \xE8\xA8\xAD\xE5\xAE\x9A\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB" +
                       settings),  // "設定ファイル"
              std::string::npos)
        << err;
    if (!GetParam().bRemoveFolder) {
        EXPECT_EQ(support::ReadFile(settings), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsSaveFailure,
                         ::testing::Values(CSaveCase{"folder gone", true},
                                           CSaveCase{"temporary name taken", false}),
                         [](const auto& info) { return info.param.bRemoveFolder ? "FolderGone" : "TempNameTaken"; });

}  // namespace

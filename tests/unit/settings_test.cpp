// Settings of the document: defaults, folder rules, the saved file.
#include <gtest/gtest.h>

#include "core/MorvalenDoc.h"
#include "platform/Files.h"
#include "support/Daemon.h"

TEST(Folders, NormalizeKeepsExactlyOneTrailingSeparator) {
    struct {
        std::string in, out;
    } cases[] = {{"/www", "/www/"}, {"/www///", "/www/"}, {"", "/"}, {"rel/dir", "rel/dir/"}};
    for (auto& c : cases) {
        std::string s = c.in;
        NormalizeFolder(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Folders, CreateFoldersMakesEveryMissingLevelAndLeavesEmptyAlone) {
    support::TempDir dir;
    std::string nested = dir / "a/b/c";
    EXPECT_TRUE(CreateFolders(nested));
    EXPECT_EQ(nested, dir / "a/b/c/");
    EXPECT_TRUE(platform::IsDirectory(dir / "a/b/c"));
    std::string empty;
    CreateFolders(empty);
    EXPECT_EQ(empty, "");
}

class SettingsTest : public ::testing::Test {
protected:
    support::TempDir dir;
    void SetUp() override { CMorvalenDoc::SetSettingsFile(dir / "setting.ini"); }
};

// The page folders come from the sample pages beside this test program (the
// build folder's), as they would for a server run from there.
TEST_F(SettingsTest, FirstStartWithoutAFileGivesDefaultsLogFoldersAndThePages) {
    CMorvalenDoc doc;
    doc.LoadSettings();
    std::string base = dir.path() + "/";
    EXPECT_EQ(doc.m_nWebPort, 80);
    EXPECT_EQ(doc.m_nChatPort, 12000);
    EXPECT_EQ(doc.m_strWebRoot, base + "public_html/");
    EXPECT_EQ(doc.m_strSystemDir, base + "system_html/");
    EXPECT_EQ(doc.m_strHttpLogDir, base + "http_log/");
    EXPECT_EQ(doc.m_strChatLogDir, base + "chat_log/");
    EXPECT_EQ(doc.m_strServerName, "Morvalen");
    EXPECT_EQ(doc.m_bGetHostName, 1);
    EXPECT_TRUE(platform::IsDirectory(base + "http_log"));
    EXPECT_TRUE(platform::IsDirectory(base + "chat_log"));
    EXPECT_TRUE(platform::PathExists(base + "public_html/index.htm"));
    EXPECT_TRUE(platform::PathExists(base + "system_html/404.htm"));
    doc.SaveSettings();
    EXPECT_EQ(support::ReadFile(dir / "setting.ini"),
              "[WebSrv]\nPort=80\nAddress=\nRoot=" + base + "public_html/\nSystem=" + base +
                  "system_html/\nLog=" + base +
                  "http_log/\n\n[ChatSrv]\nPort=12000\nAddress=\nLog=" + base +
                  "chat_log/\n\n[General]\nSrvName=Morvalen\nGetHostName=1\n");
}

TEST_F(SettingsTest, ValuesAreNormalisedAndCommentsAreGoneAfterSave) {
    std::string nested = dir / "logs/web";
    support::WriteFile(dir / "setting.ini",
                       "; a comment\n[general]\nGETHOSTNAME=0\nUnknown=1\nsrvname=Box\n"
                       "[WEBSRV]\nport=8080\nroot=/www///\nLog=" + nested + "\n[ChatSrv]\nLog=\n");
    CMorvalenDoc doc;
    doc.LoadSettings();
    EXPECT_EQ(doc.m_nWebPort, 8080);
    EXPECT_EQ(doc.m_strWebRoot, "/www/");
    EXPECT_EQ(doc.m_strHttpLogDir, nested + "/");
    EXPECT_TRUE(platform::IsDirectory(nested));
    EXPECT_EQ(doc.m_strChatLogDir, "");  // present and empty: no folder
    EXPECT_EQ(doc.m_bGetHostName, 0);
    EXPECT_EQ(doc.m_strServerName, "Box");
    doc.SaveSettings();
    std::string saved = support::ReadFile(dir / "setting.ini");
    EXPECT_EQ(saved.find("comment"), std::string::npos);
    EXPECT_EQ(saved.find("Unknown"), std::string::npos);
    EXPECT_LT(saved.find("[WebSrv]"), saved.find("[ChatSrv]"));
    EXPECT_LT(saved.find("[ChatSrv]"), saved.find("[General]"));
    EXPECT_NE(saved.find("\nLog=\n"), std::string::npos);
}

// Regressions found by fuzzing the settings reader: what is saved must read
// back as it was.
#include <gtest/gtest.h>

#include "chat/Channel.h"
#include "core/MorvalenDoc.h"
#include "platform/IniFile.h"
#include "support/Daemon.h"

namespace {

// A value ending in CR was written bare, and the reader took that CR for
// the first half of a CR LF line end.
TEST(RegressSettings, ValuesEndingInCarriageReturnReadBackTheSame) {
    support::TempDir dir;
    const std::string values[] = {"v\r", "\r", "a\r\r", "\r a", " \r", "\"q\"\r"};
    platform::CIniFile ini;
    for (size_t i = 0; i < std::size(values); ++i)
        ini.SetString("S", "k" + std::to_string(i), values[i]);
    ASSERT_TRUE(ini.SaveAtomic(dir / "setting.ini"));
    platform::CIniFile loaded;
    ASSERT_TRUE(loaded.Load(dir / "setting.ini"));
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(loaded.GetString("S", "k" + std::to_string(i), "missing"), values[i]) << i;
}

// The same fault as the operator meets it: a channel message whose last
// line ends in a lone CR lost that CR at every restart.
TEST(RegressSettings, ChannelMessageEndingInALoneCrSurvivesARestart) {
    support::TempDir dir;
    CMorvalenDoc::SetSettingsFile(dir / "setting.ini");
    {
        CMorvalenDoc doc;
        doc.LoadSettings();
        CChannel channel("lobby", &doc);
        channel.SetMessage("first\r\nsecond\r");
        ASSERT_TRUE(doc.AddChannel(channel));
        doc.SaveSettings();
    }
    CMorvalenDoc doc;
    doc.LoadSettings();
    CChannel* pChannel = doc.FindChannel("lobby");
    ASSERT_NE(pChannel, nullptr);
    EXPECT_EQ(pChannel->Message(), "first\r\nsecond\r");
}

// Hand-edited files: an empty section name, and names that differ only in
// letter case, which are listed one by one and looked up first-match.
TEST(RegressSettings, SectionListReadsLikeTheInitialisationFileFunctions) {
    support::TempDir dir;
    CMorvalenDoc::SetSettingsFile(dir / "setting.ini");
    support::WriteFile(dir / "setting.ini",
                       "[Lobby]\nMSG=one\n[LOBBY]\nMSG=two\n[Lobby]\nPASS=p\n"
                       "[]\nMSG=empty\n[Music]\nMSG=tunes\n");
    CMorvalenDoc doc;
    doc.LoadSettings();
    std::vector<std::pair<std::string, bool>> list;
    doc.GetChannelList(list);
    EXPECT_EQ(list, (std::vector<std::pair<std::string, bool>>{
                        {"Lobby", false}, {"LOBBY", false}, {"Music", false}}));
    for (const char* name : {"Lobby", "LOBBY"}) {
        CChannel* pChannel = doc.FindChannel(name);
        ASSERT_NE(pChannel, nullptr) << name;
        EXPECT_EQ(pChannel->Message(), "one") << name;
        EXPECT_EQ(pChannel->Password(), "") << name;
    }
    ASSERT_NE(doc.FindChannel("Music"), nullptr);
    EXPECT_EQ(doc.FindChannel("Music")->Message(), "tunes");
}

}  // namespace

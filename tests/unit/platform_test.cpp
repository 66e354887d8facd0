// The settings-file layer and the file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/InstanceLock.h"
#include "support/Daemon.h"

using platform::CIniFile;

TEST(IniFile, ReadsCaseInsensitiveNamesTrimsAndUnquotes) {
    CIniFile ini;
    ini.Parse("; comment\r\n[websrv]\r\n PORT = 8080 \r\nRoot=\"  /a b/  \"\nx=\n[General]\nk=1\n"
              "n=12abc\nneg=-5\nbad=abc\n");
    EXPECT_EQ(ini.GetInt("WebSrv", "Port", 80), 8080);
    EXPECT_EQ(ini.GetString("WEBSRV", "root", ""), "  /a b/  ");
    EXPECT_EQ(ini.GetString("WebSrv", "x", "default"), "");  // present and empty
    EXPECT_EQ(ini.GetString("WebSrv", "missing", "default"), "default");
    EXPECT_EQ(ini.GetInt("General", "n", 7), 12);
    EXPECT_EQ(ini.GetInt("General", "neg", 7), -5);
    EXPECT_EQ(ini.GetInt("General", "bad", 7), 0);
    EXPECT_EQ(ini.GetInt("Nope", "n", 7), 7);
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"websrv", "General"}));
}

TEST(IniFile, WhatIsSavedReadsBackTheSame) {
    CIniFile ini;
    ini.SetString("B", "k", "  spaced  ");
    ini.SetString("A", "q", "\"quoted\"");
    ini.SetString("B", "z", "plain=with=equals");
    ini.SetString("b", "K", "replaced");  // same section and key, other case
    CIniFile back;
    back.Parse(ini.Serialize());
    EXPECT_EQ(back.SectionNames(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(back.GetString("B", "k", "-"), "replaced");
    EXPECT_EQ(back.GetString("A", "q", "-"), "\"quoted\"");
    EXPECT_EQ(back.GetString("B", "z", "-"), "plain=with=equals");
}

TEST(IniFile, AtomicSaveLeavesTheOldFileWhenTheWriteFails) {
    support::TempDir dir;
    std::string path = dir / "setting.ini";
    support::WriteFile(path, "[A]\nk=old\n");
    // A folder in the way of the temporary file makes the write fail.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    CIniFile ini;
    ini.SetString("A", "k", "new");
    EXPECT_FALSE(ini.SaveAtomic(path));
    EXPECT_EQ(support::ReadFile(path), "[A]\nk=old\n");
    rmdir((path + ".tmp").c_str());
    EXPECT_TRUE(ini.SaveAtomic(path));
    EXPECT_EQ(support::ReadFile(path), "[A]\nk=new\n");
}

TEST(IniFile, NewFileIsPrivate) {
    support::TempDir dir;
    CIniFile ini;
    ini.SetString("A", "PASS", "digest==");
    ASSERT_TRUE(ini.SaveAtomic(dir / "s.ini"));
    struct stat st{};
    ASSERT_EQ(stat((dir / "s.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, SecondHolderOfTheSameFileIsRefused) {
    support::TempDir dir;
    platform::CInstanceLock a, b, c;
    EXPECT_TRUE(a.Acquire(dir / "setting.ini"));
    EXPECT_FALSE(b.Acquire(dir / "setting.ini"));
    EXPECT_TRUE(c.Acquire(dir / "other.ini"));
}

TEST(Files, UniqueTempFilesAndCopyKeepingTheTime) {
    support::TempDir dir;
    std::string folder = dir.path() + "/";
    std::string a = platform::CreateUniqueTempFile(folder, "Mor");
    std::string b = platform::CreateUniqueTempFile(folder, "Mor");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(folder.size(), 3), "Mor");
    EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
    struct stat st{};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string src = dir / "src.txt";
    support::WriteFile(src, "log bytes");
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, src.c_str(), old, 0);
    ASSERT_TRUE(platform::CopyFileKeepTime(src, a));
    EXPECT_EQ(support::ReadFile(a), "log bytes");
    timespec t{};
    ASSERT_TRUE(platform::GetModificationTime(a, t));
    EXPECT_EQ(t.tv_sec, 1000000000);
    EXPECT_FALSE(platform::CopyFileKeepTime(dir / "missing", b));
}

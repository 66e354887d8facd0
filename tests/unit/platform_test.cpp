// The settings-file layer, the file helpers and the control socket framing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Ascii.h"
#include "platform/ControlSocket.h"
#include "platform/Deadline.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/InstanceLock.h"
#include "support/Daemon.h"

using platform::CIniFile;

TEST(IniFile, ReadsCaseInsensitiveNamesTrimsAndUnquotes) {
    CIniFile ini;
    // The input mixes CR LF and bare LF line ends, puts blanks around names and values, and holds
    // values that are empty, quoted or not numbers, so one parse feeds every lookup below.
    ini.Parse(
        "; comment\r\n[websrv]\r\n PORT = 8080 \r\nRoot=\"  /a b/  \"\nx=\n[General]\nk=1\n"
        "n=12abc\nneg=-5\nbad=abc\n");
    EXPECT_EQ(ini.GetInt("WebSrv", "Port", 80), 8080);
    // The quotes are taken off but the blanks inside them stay; without quotes the blanks around a
    // value are trimmed, as with PORT above.
    EXPECT_EQ(ini.GetString("WEBSRV", "root", ""), "  /a b/  ");
    EXPECT_EQ(ini.GetString("WebSrv", "x", "default"), "");  // present and empty
    EXPECT_EQ(ini.GetString("WebSrv", "missing", "default"), "default");
    // The default of 7 stands in for an absent key or section, not for a bad number: "12abc" gives
    // its leading digits, 12, and "abc", which has none, gives 0.
    EXPECT_EQ(ini.GetInt("General", "n", 7), 12);
    EXPECT_EQ(ini.GetInt("General", "neg", 7), -5);
    EXPECT_EQ(ini.GetInt("General", "bad", 7), 0);
    EXPECT_EQ(ini.GetInt("Nope", "n", 7), 7);
    // Lookups ignore case, but the names come back in file order and in the file's own spelling.
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"websrv", "General"}));
}

// Shift_JIS pairs whose second bytes differ only in ASCII letter case:
// ホ 83 7A / セ 83 5A, コ 83 52 / ビ 83 72.
TEST(IniFile, DoubleByteNamesCompareByteForByte) {
    // 7A and 5A are also ASCII z and Z, and 52 and 72 further down are R and r. A fold that went
    // byte by byte would therefore take each pair of different words for the same name.
    const std::string hot = "\x83\x7A\x83\x62\x83\x67", set = "\x83\x5A\x83\x62\x83\x67";
    const std::string coach = "\x83\x52\x81\x5B\x83\x60", beach = "\x83\x72\x81\x5B\x83\x60";
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {hot, set, false},
        {coach, beach, false},
        {"Lobby" + hot, "LOBBY" + hot, true},  // single-byte letters still fold
        {hot + "Z", hot + "z", true},          // after a whole double-byte character
        {"\xB1Z", "\xB1z", true},              // half-width kana is single-byte
        {"a\x83", "A\x83", true},              // a lone lead at the end
        {"a\x83", "A\x84", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::EqualNoCase(c.a, c.b), c.equal)
            << support::Hex(c.a) << " " << support::Hex(c.b);
        CIniFile ini;
        // When the two names are equal the text holds the same section twice, and the lookup by
        // the second name must find the first copy. When they differ, each section has to be
        // reached on its own.
        ini.Parse("[" + c.a + "]\n" + c.a + "=first\n[" + c.b + "]\n" + c.b + "=second\n");
        EXPECT_EQ(ini.GetString(c.b, c.b, "-"), c.equal ? "first" : "second") << support::Hex(c.a);
        CIniFile keys;
        // The same check for keys within one section: of two equal keys the first one's value is
        // returned.
        keys.Parse("[s]\n" + c.a + "=first\n" + c.b + "=second\n");
        EXPECT_EQ(keys.GetString("s", c.b, "-"), c.equal ? "first" : "second") << support::Hex(c.a);
    }
    // The save keeps both sections with their own keys.
    CIniFile ini;
    ini.SetString(hot, "PASS", "hot");
    ini.SetString(set, "PASS", "set");
    // The lower-case key finds the PASS line of this section, so the value is replaced there and
    // the key keeps its first spelling; no second line is added.
    ini.SetString(set, "pass", "set2");
    EXPECT_EQ(ini.Serialize(), "[" + hot + "]\nPASS=hot\n\n[" + set + "]\nPASS=set2\n");
}

TEST(Ascii, ShiftJisPrefixNeverEndsInsideACharacter) {
    const std::string text = "ab\x83\x7A\x83\x62";
    // A limit beyond the end of the text gives the text's own length.
    EXPECT_EQ(platform::ShiftJisPrefix(text, 10), 6u);
    EXPECT_EQ(platform::ShiftJisPrefix(text, 6), 6u);
    // Five bytes would end between 83 and 62, so the cut moves back to 4. With a limit of 3 it
    // falls inside the first pair and moves back to 2.
    EXPECT_EQ(platform::ShiftJisPrefix(text, 5), 4u);
    EXPECT_EQ(platform::ShiftJisPrefix(text, 3), 2u);
    EXPECT_EQ(platform::ShiftJisPrefix("ab\x83", 3), 3u);  // a lone lead at the end is one byte
    // A reference stands for one character; a near-reference is plain bytes.
    const std::string refs = "a&#128077;&#233;";
    // The text is 1 + 9 + 6 = 16 bytes. A limit of 15 cuts the second reference, leaving 10, and a
    // limit of 9 cuts the first, leaving just the "a".
    EXPECT_EQ(platform::ShiftJisPrefix(refs, 16), 16u);
    EXPECT_EQ(platform::ShiftJisPrefix(refs, 15), 10u);
    EXPECT_EQ(platform::ShiftJisPrefix(refs, 9), 1u);
    // An "x" comes where a digit or the closing semicolon should be, so nothing here has to be
    // kept whole and the limit of 3 stands.
    EXPECT_EQ(platform::ShiftJisPrefix("&#12x", 3), 3u);
}

TEST(IniFile, WhatIsSavedReadsBackTheSame) {
    CIniFile ini;
    ini.SetString("B", "k", "  spaced  ");
    // These quotes are part of the value. Reading takes off one pair of outer quotes, so the saved
    // form has to protect them for the value to come back with its own.
    ini.SetString("A", "q", "\"quoted\"");
    ini.SetString("B", "z", "plain=with=equals");
    ini.SetString("b", "K", "replaced");  // same section and key, other case
    CIniFile back;
    back.Parse(ini.Serialize());
    // Sections keep the order in which they were first set, and setting "b" made no third one.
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
    // The folder has to go first, since it still occupies the temporary file's name. The same
    // object then saves its value, so a failed save does not lose the edit.
    rmdir((path + ".tmp").c_str());
    EXPECT_TRUE(ini.SaveAtomic(path));
    EXPECT_EQ(support::ReadFile(path), "[A]\nk=new\n");
}

TEST(IniFile, NewFileIsPrivate) {
    support::TempDir dir;
    CIniFile ini;
    ini.SetString("A", "PASS", "digest==");
    ASSERT_TRUE(ini.SaveAtomic(dir / "s.ini"));
    struct stat st {};
    ASSERT_EQ(stat((dir / "s.ini").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; what is left must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, SecondHolderOfTheSameFileIsRefused) {
    support::TempDir dir;
    // All the locks live in one process and stay in scope to the end, so the refusal must work
    // between two objects, not just between two processes. The settings files themselves are not
    // created here, and a lock can be taken without them.
    platform::CInstanceLock a, b, c;
    EXPECT_TRUE(a.Acquire(dir / "setting.ini"));
    EXPECT_FALSE(b.Acquire(dir / "setting.ini"));
    EXPECT_TRUE(c.Acquire(dir / "other.ini"));
}

TEST(InstanceLock, ALinkAndItsTargetShareOneLock) {
    support::TempDir dir;
    support::WriteFile(dir / "setting.ini", "");
    // A relative target is resolved from the folder of the link, not from the working directory,
    // so the bare name points at the file beside it.
    ASSERT_EQ(symlink("setting.ini", (dir / "link.ini").c_str()), 0);
    ASSERT_EQ(symlink("new.ini", (dir / "dangling.ini").c_str()), 0);  // not made yet
    platform::CInstanceLock a, b, c, d;
    EXPECT_TRUE(a.Acquire(dir / "link.ini"));
    EXPECT_FALSE(b.Acquire(dir / "setting.ini"));
    EXPECT_TRUE(b.IsHeldByOther());
    // The target does not exist yet, but the lock must already go by the name the link gives.
    // Otherwise d could take new.ini directly and both would hold the same file.
    EXPECT_TRUE(c.Acquire(dir / "dangling.ini"));
    EXPECT_FALSE(d.Acquire(dir / "new.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir / "link.ini.lock"));
}

TEST(IniFile, SaveThroughALinkWritesTheFileItNames) {
    support::TempDir dir;
    std::filesystem::create_directories(dir / "real");
    // A save that put its temporary file beside the link would fail on this folder, so success
    // shows that the file is written beside the target.
    std::filesystem::create_directories(dir / "s.ini.tmp");  // in the way beside the link only
    ASSERT_EQ(symlink("real/s.ini", (dir / "s.ini").c_str()), 0);
    CIniFile ini;
    ini.SetString("A", "k", "first");
    ASSERT_TRUE(ini.SaveAtomic(dir / "s.ini"));  // the target is made
    ini.SetString("A", "k", "second");
    ASSERT_TRUE(ini.SaveAtomic(dir / "s.ini"));
    // Renaming a new file onto the link's path would replace the link with a regular file and
    // leave the target stale; the link must survive both saves.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "s.ini"));
    EXPECT_EQ(support::ReadFile(dir / "real/s.ini"), "[A]\nk=second\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "real/s.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The comparison is with the canonical path because the temporary folder's own path may
    // contain links too.
    EXPECT_EQ(platform::RealFilePath(dir / "s.ini"),
              std::filesystem::canonical(dir / "real/s.ini").string());
}

TEST(Files, UniqueTempFilesAndCopyKeepingTheTime) {
    support::TempDir dir;
    // With the slash included, folder.size() is the offset of the file name, which the prefix
    // check below relies on.
    std::string folder = dir.path() + "/";
    std::string a = platform::CreateUniqueTempFile(folder, "Mor");
    std::string b = platform::CreateUniqueTempFile(folder, "Mor");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(folder.size(), 3), "Mor");
    EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string src = dir / "src.txt";
    support::WriteFile(src, "log bytes");
    // The first entry is the access time and the second the modification time. A moment far in the
    // past tells a kept time from one set by the copy itself.
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, src.c_str(), old, 0);
    // The destination already exists as an empty temporary file, so the copy must write into or
    // replace it, not refuse it.
    ASSERT_TRUE(platform::CopyFileKeepTime(src, a));
    EXPECT_EQ(support::ReadFile(a), "log bytes");
    timespec t{};
    ASSERT_TRUE(platform::GetModificationTime(a, t));
    EXPECT_EQ(t.tv_sec, 1000000000);
    EXPECT_FALSE(platform::CopyFileKeepTime(dir / "missing", b));
}

// An edit changes only its own line or lines: comments, blank lines, CR LF
// line ends, spelling, unknown keys and a last line without its end stay.
TEST(IniFile, AnEditKeepsEveryOtherByte) {
    // Each case parses "before", applies one edit and compares the whole output. The new key's
    // value " two " gains quotes because its outer blanks would be trimmed on reading. In the
    // removal of every copy, the kept name is matched with its case: "Gone" saves [Gone] but not
    // the copies spelled [gone].
    struct Case {
        const char* what;
        std::string before;
        std::function<void(CIniFile&)> edit;
        std::string after;
    } cases[] = {
        {"value set in its line", "; top\r\n[WEBSRV]\r\n  port = 80\r\nX=1\r\n",
         [](CIniFile& i) { i.SetString("WebSrv", "Port", "8080"); },
         "; top\r\n[WEBSRV]\r\n  port = 8080\r\nX=1\r\n"},
        {"key after the section's last key", "[a]\nk=1\n; about b\n\n[b]\n",
         [](CIniFile& i) { i.SetString("a", "n", " two "); },
         "[a]\nk=1\nn=\" two \"\n; about b\n\n[b]\n"},
        {"section at the end, no last line end", "[a]\nk=1",
         [](CIniFile& i) { i.SetString("c", "k", "3"); }, "[a]\nk=1\n\n[c]\nk=3\n"},
        {"CR LF for new lines", "[a]\r\nk=1\r\n", [](CIniFile& i) { i.SetString("b", "k", "2"); },
         "[a]\r\nk=1\r\n\r\n[b]\r\nk=2\r\n"},
        {"section removed, the comment for the next stays",
         "[a]\nk=1\n\n[gone]\nMSG=x\n; about c\n[c]\n",
         [](CIniFile& i) { i.RemoveSection("GONE"); }, "[a]\nk=1\n\n; about c\n[c]\n"},
        {"last section removed with the blank before it", "[a]\nk=1\n\n[gone]\nMSG=x\n\n",
         [](CIniFile& i) { i.RemoveSection("gone"); }, "[a]\nk=1\n"},
        {"every copy of a section removed, a kept name's stays",
         "[a]\n[gone]\nMSG=1\n[Gone]\nMSG=2\n[b]\n[gone]\nMSG=3\n",
         [](CIniFile& i) { i.RemoveEverySection("gone", {"Gone"}); }, "[a]\n[Gone]\nMSG=2\n[b]\n"},
        {"keys before any section are kept", "orphan=1\n[a]\n",
         [](CIniFile& i) { i.SetString("a", "k", "v"); }, "orphan=1\n[a]\nk=v\n"},
    };
    for (const Case& c : cases) {
        CIniFile ini;
        ini.Parse(c.before);
        c.edit(ini);
        EXPECT_EQ(ini.Serialize(), c.after) << c.what;
        // A second object is parsed and written with no edit at all, so a byte lost in parsing
        // shows up apart from one lost in editing.
        CIniFile untouched;
        untouched.Parse(c.before);
        EXPECT_EQ(untouched.Serialize(), c.before) << c.what;
    }
}

// Only a regular file of bounded size is read; a FIFO does not block and a
// device is not read without end.
TEST(IniFile, OnlyABoundedRegularFileIsRead) {
    support::TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // One byte over the limit is the smallest size that must be refused.
    support::WriteFile(dir / "big", std::string(platform::kMaxSettingsBytes + 1, 'x'));
    support::WriteFile(dir / "ok", "[a]\n");
    struct Case {
        std::string path;
        bool ok;
        std::string why;
    } cases[] = {{dir / "ok", true, ""},
                 {dir / "fifo", false, "not a regular file"},
                 {"/dev/zero", false, "not a regular file"},
                 {dir.path(), false, "not a regular file"},
                 {dir / "big", false, "larger than 4 MiB"},
                 {dir / "missing", false, "No such file or directory"}};
    for (const Case& c : cases) {
        std::string text, why;
        EXPECT_EQ(platform::ReadSettingsText(c.path, text, why), c.ok) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        // On refusal the text must stay empty, so no partial content is passed on. The comparison
        // works because the accepted file has content; an accepted but empty file would not fit
        // this table.
        EXPECT_EQ(text.empty(), !c.ok) << c.path;
    }
}

// A field holds any bytes, separators and digits included; anything that
// is not whole fields is refused, so a value can neither end early nor add
// a field.
TEST(ControlFields, CarryEveryByteAndRefuseAnythingElse) {
    std::string every;
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    // The last field is built with an explicit length of 12 because it contains a zero byte, at
    // which a plain C string would end.
    const std::vector<std::string> fields = {"", "channel-set", "name=a,1:b", every,
                                             std::string("x\0name=other", 12)};
    std::vector<std::string> back;
    ASSERT_TRUE(platform::DecodeFields(platform::EncodeFields(fields), back));
    EXPECT_EQ(back, fields);
    // Empty input is valid and means no fields; it must also clear what the previous call left in
    // the vector.
    EXPECT_TRUE(platform::DecodeFields("", back));
    EXPECT_TRUE(back.empty());
    // A field is a decimal length, a colon, that many bytes and a comma. "3:ab," uses up the comma
    // as its third byte and has no end left, "02:ab," has a leading zero, "2:ab,1" has a byte left
    // over, and "99999999:a," claims far more than follows.
    for (const char* bad : {"3:ab,", "2:ab", "2:abc,", "02:ab,", ":ab,", "x", "2:ab,1", "-1:a,",
                            "2;ab,", "99999999:a,", "status"}) {
        EXPECT_FALSE(platform::DecodeFields(bad, back)) << bad;
    }
    // The length of 7 takes in the zero byte after the word, which the plain strings above cannot
    // carry.
    EXPECT_FALSE(platform::DecodeFields(std::string("status\0", 7), back));
}

// How a settings file that could be either is told apart, and what a UTF-8
// file's save keeps: every line it did not change, byte for byte.
TEST(IniFile, Utf8FilesAreToldApartAndKeptInTheirForm) {
    using platform::ESettingsForm;
    const struct {
        const char* what;
        std::string bytes;
        ESettingsForm form;
    } cases[] = {
        {"empty", "", ESettingsForm::kUtf8},
        {"ASCII only", "[lobby]\nMSG=hi\n", ESettingsForm::kUtf8},
        {"UTF-8 Japanese", "[雑談]\n", ESettingsForm::kUtf8},
        {"UTF-8 with a byte order mark", "\xEF\xBB\xBF[café]\n", ESettingsForm::kUtf8},
        {"Shift_JIS kanji", "[\x8E\x47\x92\x6B]\n", ESettingsForm::kShiftJis},
        {"half-width katakana that is not UTF-8", "[\xB6\xC0\xB6\xC5]\n", ESettingsForm::kShiftJis},
        {"half-width katakana pairs that are UTF-8 (ﾃｽ reads as ý)", "[\xC3\xBD]\n",
         ESettingsForm::kUtf8},
        {"overlong UTF-8", "[\xC0\xAF]\n", ESettingsForm::kShiftJis},
        {"UTF-8 surrogate", "[\xED\xA0\x80]\n", ESettingsForm::kShiftJis},
    };
    // Text that is valid UTF-8 counts as UTF-8, even where it could also be read as Shift_JIS
    // kana. Overlong forms and surrogates are not valid UTF-8, so they fall to Shift_JIS.
    for (const auto& c : cases) EXPECT_EQ(platform::DetectSettingsForm(c.bytes), c.form) << c.what;

    const std::string file =
        "\xEF\xBB\xBF; 〜 ¥ "
        "&#128077;\r\n[WebSrv]\r\nRoot=/srv/ログ/\r\n[General]\r\nSrvName=夜〜\r\n"
        "[café]\r\nMSG=ようこそ〜\r\n";
    CIniFile ini;
    ini.ParseFile(file);
    EXPECT_EQ(ini.Form(), ESettingsForm::kUtf8);
    // Names are held as Shift_JIS, which has no é, so that character becomes the reference &#233;,
    // its code point in decimal. Lookups must use the same form.
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"WebSrv", "General", "caf&#233;"}));
    EXPECT_EQ(ini.GetString("caf&#233;", "MSG", ""), "\x82\xE6\x82\xA4\x82\xB1\x82\xBB\x81\x60");
    EXPECT_EQ(ini.GetString("WebSrv", "Root", ""), "/srv/ログ/");  // a folder: bytes as they stand
    EXPECT_EQ(ini.GetString("General", "SrvName", ""), "\x96\xE9\x81\x60");
    EXPECT_EQ(ini.Serialize(), file);
    ini.SetString("caf&#233;", "PASS", "x&#128512;");
    ini.SetString("\x8E\x47\x92\x6B", "MSG", "\x81\x60");
    // Untouched lines keep their original 〜, while the new line's 81 60 is written as ～. Both
    // characters share that one Shift_JIS code, so converting every line back would alter the old
    // ones. The reference in PASS turns into the character it stands for.
    EXPECT_EQ(ini.Serialize(), file + "PASS=x😀\r\n\r\n[雑談]\r\nMSG=～\r\n");
    // The readers' text has one line for each of the file's.
    const std::string sjis = ini.SjisText();
    // Seven lines come from the file and four from the edits: the PASS line, a blank, the new
    // section and its MSG.
    EXPECT_EQ(std::count(sjis.begin(), sjis.end(), '\n'), 11);
}

namespace {

// Deadlines armed, re-armed and cancelled in a scrambled order expire in the
// order of their due times (those due together in the order they were armed),
// each once, and a cancelled one never.
TEST(Deadline, ExpireInDueOrderWhateverWasArmedAndCancelled) {
    using platform::CDeadline;
    using Clock = CDeadline::Clock;
    constexpr int kCount = 300;
    // Declared before the deadlines, so it is destroyed after them; their callbacks hold a
    // reference to it.
    std::vector<int> fired;
    std::vector<std::unique_ptr<CDeadline>> all;
    for (int i = 0; i < kCount; ++i)
        all.push_back(std::make_unique<CDeadline>([&fired, i] { fired.push_back(i); }));
    const auto base = Clock::now() + std::chrono::milliseconds(20);
    // 300 deadlines share 23 possible due times, from 0 to 22 ms after base, so many fall due
    // together. For example, 0 and 23 have the same one. A base taken once makes the times exact
    // enough to tie.
    auto dueOf = [&](int i) { return base + std::chrono::milliseconds((i * 7919) % 23); };
    std::vector<int> armedOrder;
    // Every deadline first far away, then at its place, in a scrambled order.
    for (int i = 0; i < kCount; ++i) all[i]->ArmAfter(std::chrono::hours(1));
    for (int k = 0; k < kCount; ++k) {
        // 131 and 300 have no common factor, so the steps visit each index exactly once: 0, 131,
        // 262, 93 and so on.
        int i = (k * 131) % kCount;
        all[i]->ArmAt(dueOf(i));
        armedOrder.push_back(i);
    }
    std::vector<bool> cancelled(kCount, false);
    // Cancels 0, 3, 6 up to 297, which is 100 deadlines; (300 + 2) / 3 is also 100, leaving 200
    // armed. The count is not tied to one object, so any other armed deadline would upset it.
    for (int i = 0; i < kCount; i += 3) {
        all[i]->Cancel();
        cancelled[i] = true;
    }
    ASSERT_EQ(CDeadline::ArmedCount(), static_cast<size_t>(kCount - (kCount + 2) / 3));
    // The time limit turns a deadline that does not fire into a failed comparison instead of an
    // endless loop.
    auto until = Clock::now() + std::chrono::seconds(5);
    while (CDeadline::ArmedCount() > 0 && Clock::now() < until)
        platform::CEventLoop::Instance().RunOnce(5);
    std::vector<int> expected;
    for (int i : armedOrder)
        if (!cancelled[i]) expected.push_back(i);
    // The list starts in arming order, and the stable sort keeps that order among equal due times;
    // a plain sort could shuffle the ties.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return dueOf(a) < dueOf(b); });
    EXPECT_EQ(fired, expected);
}

}  // namespace

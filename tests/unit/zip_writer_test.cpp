// CZipWriter and the DOS date: archives read back by unzip and by Python's
// zipfile (oracles outside the code), the file AddFile consumes, and the
// date conversion in local time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "support/Daemon.h"
#include "web/ZipWriter.h"

namespace {

// Zone with no daylight saving and no tzdata needed, far from UTC, so that
// a conversion done in UTC shows.
struct LocalZone {
    LocalZone() {
        setenv("TZ", "JST-9", 1);
        tzset();
    }
};
const LocalZone g_zone;

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool UnzipAccepts(const std::string& path) {
    return system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

struct Entry {
    std::string nameHex;  // the stored name bytes
    int method = -1;
    std::string date;  // "YYYY-MM-DD hh:mm:ss" as the archive stores it
    std::string extras;  // UTF-8 flag, extra length, comment length, attributes
    std::string data;
};

struct Archive {
    bool ok = false;
    size_t commentLength = 0;
    std::vector<Entry> entries;
};

// Python's zipfile reads the archive (checking every CRC on the way).
Archive ReadArchive(const std::string& path, const support::TempDir& scratch) {
    static const char* kScript = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(len(z.comment), len(z.infolist()))
for i, zi in enumerate(z.infolist()):
    raw = zi.filename.encode('utf-8' if zi.flag_bits & 0x800 else 'cp437')
    open('%s/%d.bin' % (sys.argv[2], i), 'wb').write(z.read(zi))
    print(raw.hex(), zi.compress_type, '%04d-%02d-%02d %02d:%02d:%02d' % zi.date_time,
          '%d/%d/%d/%d' % (zi.flag_bits & 0x800, len(zi.extra), len(zi.comment), zi.external_attr))
)PY";
    support::WriteFile(scratch / "read.py", kScript);
    std::istringstream in(
        support::Capture("python3 '" + scratch / "read.py" + "' '" + path + "' '" + scratch.path() + "'"));
    Archive a;
    size_t count = 0;
    if (!(in >> a.commentLength >> count)) return a;
    for (size_t i = 0; i < count; ++i) {
        Entry e;
        std::string day, time;
        if (!(in >> e.nameHex >> e.method >> day >> time >> e.extras)) return a;
        e.date = day + " " + time;
        e.data = support::ReadFile(scratch / (std::to_string(i) + ".bin"));
        a.entries.push_back(e);
    }
    a.ok = true;
    return a;
}

// The file's mtime in local time, to two seconds, as the archive shows it.
std::string ExpectedDate(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    tm t{};
    localtime_r(&st.st_mtime, &t);
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec & ~1);
    return buf;
}

void SetMtime(const std::string& path, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(zip_dos_date, BitLayoutAndClamping) {
    struct Case {
        int year, mon, day, hour, min, sec;
        uint32_t expected;
    };
    const Case cases[] = {
        // 2002-06-21 09:05:03: date 22<<9|6<<5|21, time 9<<11|5<<5|1.
        {2002, 6, 21, 9, 5, 3, 0x2CD548A1u},
        {1980, 1, 1, 0, 0, 0, 0x00210000u},
        {1980, 1, 1, 0, 0, 1, 0x00210000u},  // seconds round down to even
        {2107, 12, 31, 23, 59, 59, 0xFF9FBF7Du},
        {1979, 12, 31, 23, 59, 59, 0x00210000u},  // before the format: its first day
        {2108, 1, 1, 0, 0, 0, 0xFF9FBF7Du},       // after it: its last second
    };
    for (const Case& c : cases) {
        tm t{};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        EXPECT_EQ(MakeDosDateTime(t), c.expected) << c.year << "-" << c.mon << "-" << c.day;
    }
}

TEST(zip_dos_date, FileTimeIsTakenInLocalTime) {
    support::TempDir dir;
    std::string path = dir / "f.txt";
    support::WriteFile(path, "x");
    // 2002-06-21 00:05:03 UTC is 09:05:03 in JST.
    SetMtime(path, 1024617903);
    uint32_t dos = 0;
    ASSERT_TRUE(GetDosDateTime(path, dos));
    EXPECT_EQ(dos, 0x2CD548A1u);
    EXPECT_FALSE(GetDosDateTime(dir / "missing", dos));
}

TEST(zip_writer, EntriesOfEveryPieceBoundaryReadBack) {
    support::TempDir dir;
    const size_t sizes[] = {0, 1, 32767, 32768, 32769, 100000};
    std::string path = dir / "a.zip";
    std::vector<std::string> dates;
    {
        CZipWriter zip(path);
        ASSERT_TRUE(zip.IsOpen());
        for (size_t n : sizes) {
            std::string src = dir / ("f" + std::to_string(n));
            support::WriteFile(src, Pattern(n));
            SetMtime(src, 1024617903 + static_cast<time_t>(n % 61));
            dates.push_back(ExpectedDate(src));
            EXPECT_TRUE(zip.AddFile(src, "e" + std::to_string(n) + ".txt"));
            EXPECT_FALSE(Exists(src)) << "AddFile consumes its file";
        }
        EXPECT_TRUE(zip.Close());
    }
    EXPECT_TRUE(UnzipAccepts(path));
    Archive a = ReadArchive(path, dir);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.commentLength, 0u);
    ASSERT_EQ(a.entries.size(), std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        const Entry& e = a.entries[i];
        EXPECT_EQ(e.nameHex, support::Hex("e" + std::to_string(sizes[i]) + ".txt"));
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.date, dates[i]);
        EXPECT_EQ(e.extras, "0/0/0/0");  // no UTF-8 flag, extra field, comment or attributes
        EXPECT_TRUE(e.data == Pattern(sizes[i])) << e.data.size() << " bytes";
    }
}

TEST(zip_writer, ShiftJisNameIsStoredAsItsBytes) {
    support::TempDir dir;
    const std::string name = "\x8e\x47\x92\x6b.txt";  // 雑談.txt in Shift_JIS
    std::string src = dir / "log";
    support::WriteFile(src, "line\r\n");
    std::string path = dir / "a.zip";
    {
        CZipWriter zip(path);
        ASSERT_TRUE(zip.AddFile(src, name));
    }
    Archive a = ReadArchive(path, dir);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].nameHex, support::Hex(name));
    EXPECT_EQ(a.entries[0].data, "line\r\n");
}

TEST(zip_writer, FailuresConsumeTheFileAndLeaveAValidArchive) {
    support::TempDir dir;
    // No archive open: refused, and the file still goes.
    {
        CZipWriter zip;
        std::string src = dir / "copy1";
        support::WriteFile(src, "abc");
        EXPECT_FALSE(zip.AddFile(src, "x.txt"));
        EXPECT_FALSE(Exists(src));
        EXPECT_FALSE(zip.OpenEntry("x.txt", 0x00210000u));
        EXPECT_FALSE(zip.Write("a", 1));
        EXPECT_FALSE(zip.Close());
    }
    // A missing file adds nothing; the archive stays valid and empty.
    std::string empty = dir / "empty.zip";
    {
        CZipWriter zip(empty);
        EXPECT_FALSE(zip.AddFile(dir / "missing", "x.txt"));
    }
    Archive a = ReadArchive(empty, dir);
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.entries.empty());

    // A cancelled AddFile stops before the first piece; the entry is
    // finished by Close with what was written.
    std::atomic<bool> cancel{true};
    std::string partial = dir / "partial.zip";
    {
        CZipWriter zip(partial);
        zip.SetCancelFlag(&cancel);
        std::string src = dir / "copy2";
        support::WriteFile(src, Pattern(100000));
        EXPECT_FALSE(zip.AddFile(src, "p.txt"));
        EXPECT_FALSE(Exists(src));
        EXPECT_TRUE(zip.Close());
    }
    EXPECT_TRUE(UnzipAccepts(partial));
    a = ReadArchive(partial, dir);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].data, "");
}

TEST(zip_writer, OpenReplacesAFileButNeverFollowsALink) {
    support::TempDir dir;
    std::string path = dir / "Mor1.tmp";
    support::WriteFile(path, std::string(5000, 'z'));
    chmod(path.c_str(), 0600);
    {
        CZipWriter zip(path);
        ASSERT_TRUE(zip.IsOpen());
    }
    EXPECT_TRUE(ReadArchive(path, dir).ok);
    EXPECT_LT(support::ReadFile(path).size(), 100u) << "the old contents are replaced";

    // A fresh archive is private whatever the umask allows.
    std::string fresh = dir / "fresh.zip";
    {
        CZipWriter zip(fresh);
        ASSERT_TRUE(zip.IsOpen());
    }
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string victim = dir / "victim";
    support::WriteFile(victim, "keep");
    std::string link = dir / "Mor2.tmp";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    CZipWriter zip;
    EXPECT_FALSE(zip.Open(link));
    EXPECT_EQ(support::ReadFile(victim), "keep");
}

}  // namespace

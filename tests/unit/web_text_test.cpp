// The pieces under the web service that need no server: the lexical path
// resolver, the content-type table and the key code of a GUID.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/Ascii.h"
#include "platform/Guid.h"
#include "platform/MimeTypes.h"
#include "platform/PathResolve.h"
#include "support/Daemon.h"
#include "web/TemplateText.h"

namespace {

TEST(WebPathResolve, Table) {
    struct Case {
        std::string in;
        std::string out;  // "" for a failure
    };
    const Case cases[] = {
        {"/srv/www/", "/srv/www/"},
        {"/srv/www/a.htm", "/srv/www/a.htm"},
        {"/srv/www//a//b.htm", "/srv/www/a/b.htm"},
        {"/srv/www/\\a\\b\\", "/srv/www/a/b/"},  // both separators; trailing one stays
        {"/srv/www/a/./b", "/srv/www/a/b"},
        {"/srv/www/a/../b", "/srv/www/b"},
        {"/srv/www/a/..", "/srv/www"},  // no trailing separator after ".."
        {"/srv/www/a/../", "/srv/www/"},
        {"/srv/www/.", "/srv/www"},
        {"/srv/www/..\\..\\etc/passwd", "/etc/passwd"},
        {"/../../..", "/"},  // nothing above the top
        {"/..", "/"},
        {"\\\\x\\y", "/x/y"},
        {"/srv/www/...", "/srv/www/..."},  // three dots are a name
        {"/srv/www/..a/a..", "/srv/www/..a/a.."},
        {"/a/" + std::string(256, 'n'), "/a/" + std::string(256, 'n')},  // 259 bytes
        {"/a/" + std::string(257, 'n'), ""},                             // 260
        {"/a/" + std::string(300, 'n') + "/..", "/a"},  // only the result is bounded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out = "stale";
        bool ok = platform::ResolveFullPath(c.in, out);
        EXPECT_EQ(ok, !c.out.empty());
        if (ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(WebPathResolve, RelativePathStartsAtTheCurrentFolder) {
    support::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string out;
    bool ok = platform::ResolveFullPath("www\\a/../b/", out);
    std::string cwd = getcwd(old + 2048, 2048);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, cwd + "/www/b/");
}

TEST(WebMimeTypes, FileFormatAndCase) {
    support::TempDir dir;
    support::WriteFile(dir / "mime.types",
                       "# comment line text/x-no\n"
                       "text/html\t\thtml htm\r\n"
                       "image/png png  # trailing comment\n"
                       "\n"
                       "application/x-lonely\n"
                       "text/x-second  HTML Ext2\n");
    platform::CMimeTypes table;
    ASSERT_TRUE(table.Load(dir / "mime.types"));
    struct Case {
        const char* ext;
        const char* type;  // null for none
    };
    const Case cases[] = {
        {".html", "text/html"}, {".HTM", "text/html"},
        {".PnG", "image/png"},  {".ext2", "text/x-second"},  // listed in upper case
        {".comment", nullptr},  {".trailing", nullptr},
        {"html", nullptr},  // no dot
        {".", nullptr},         {"", nullptr},
        {".x-lonely", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(table.Find(c.ext), c.type ? c.type : "");
    }
    EXPECT_FALSE(table.Load(dir / "absent"));
}

TEST(WebMimeTypes, SystemTableIsTheDebianOne) {
    const platform::CMimeTypes& sys = platform::CMimeTypes::System();
    EXPECT_EQ(sys.Find(".css"), "text/css");
    EXPECT_EQ(sys.Find(".tmp"), "");  // the room log archive's extension
}

TEST(WebKeyCode, FieldsWithoutLeadingZeros) {
    // Bytes 0-3 little-endian for Data1, 4-5 and 6-7 for Data2 and Data3,
    // then Data4; the key uses Data4[0] and Data4[5] only.
    const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xcd, 0xab, 0x01, 0xef,
                               0x0a, 0x99, 0x99, 0x99, 0x99, 0x00, 0x99, 0x99};
    platform::GUID g = platform::GuidFromBytes(bytes);
    EXPECT_EQ(g.Data1, 0x12345678u);
    EXPECT_EQ(g.Data2, 0xabcd);
    EXPECT_EQ(g.Data3, 0xef01);
    EXPECT_EQ(web::FormatKeyCode(g), "12345678ABCDEF01A0");

    const uint8_t small[16] = {0x05, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4, 0xff, 6, 7};
    EXPECT_EQ(web::FormatKeyCode(platform::GuidFromBytes(small)), "50100FF");

    const uint8_t zeros[16] = {};
    EXPECT_EQ(web::FormatKeyCode(platform::GuidFromBytes(zeros)), "00000");
}

TEST(WebKeyCode, GuidsAreFreshAcrossPoolRefills) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {  // several refills of the random pool
        platform::GUID g;
        ASSERT_TRUE(platform::CreateGuid(g));
        std::string raw(reinterpret_cast<const char*>(&g), sizeof g);
        EXPECT_TRUE(seen.insert(raw).second);
    }
}

TEST(WebTemplateText, ReplaceAndEscape) {
    std::string s = "##A####A##";
    platform::ReplaceAll(s, "##A##", "<##A##>");  // left to right, no rescans of the result
    EXPECT_EQ(s, "<##A##><##A##>");
    std::string t = "aaa";
    platform::ReplaceAll(t, "aa", "b");
    EXPECT_EQ(t, "ba");
    EXPECT_EQ(web::EscapeHtml("&lt;\"a\"<b>&"), "&amp;lt;&quot;a&quot;&lt;b&gt;&amp;");
}

}  // namespace

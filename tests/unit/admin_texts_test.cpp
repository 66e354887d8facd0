// Which language the server's own messages take: Japanese only when the
// first locale variable that is set (LC_ALL, LC_MESSAGES, LANG) names it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/AdminTexts.h"
#include "core/ControlServer.h"

namespace {

TEST(AdminTexts, JapaneseOnlyWhenTheLocaleSaysSo) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        bool bJapanese;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "C.UTF-8", false},
        {nullptr, nullptr, "ja_JP.UTF-8", true},
        {nullptr, nullptr, "ja", true},
        {nullptr, nullptr, "jam", false},
        {"C", nullptr, "ja_JP.UTF-8", false},
        {"", nullptr, "ja_JP.UTF-8", true},  // set but empty: the next one counts
        {nullptr, "ja_JP.eucJP", "en_US.UTF-8", true},
        {nullptr, "en_GB.UTF-8", "ja_JP.UTF-8", false},
        {"ja_JP.UTF-8@x", "C", "C", true},
    };
    for (const Case& c : cases) {
        auto set = [](const char* name, const char* value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set("LC_ALL", c.all);
        set("LC_MESSAGES", c.messages);
        set("LANG", c.lang);
        EXPECT_EQ(core::IsJapaneseLocale(), c.bJapanese)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

// The reload's summary is formatted in either language from one argument
// list: the two forms must take the same conversions in the same order.
TEST(AdminTexts, ReloadTextsTakeTheSameArgumentsInBothLanguages) {
    auto conversions = [](const char* format) {
        std::string out;
        for (const char* p = format; *p; ++p)
            if (*p == '%' && p[1]) out += *++p;
        return out;
    };
    EXPECT_EQ(conversions(core::en::kMsgReloaded), "sddd");
    EXPECT_EQ(conversions(core::kMsgReloaded), "sddd");
    for (const char* format :
         {core::en::kMsgReloadRestarted, core::kMsgReloadRestarted, core::en::kMsgReloadStopped,
          core::kMsgReloadStopped, core::en::kMsgReloadFailed, core::kMsgReloadFailed})
        EXPECT_EQ(conversions(format), "s") << format;
}

// What morvalenctl prints of a name or message: every control character and
// every byte that is not UTF-8 escaped, everything else as it is.
TEST(TerminalText, EscapesControlsAndKeepsText) {
    struct Case {
        std::string in;
        std::string value;   // a value (bKeepLayout false)
        std::string layout;  // a whole text (bKeepLayout true)
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"\x1b[31mred\x07\x08", "\\x1b[31mred\\a\\b", "\\x1b[31mred\\a\\b"},
        {"a\tb\nc", "a\\tb\\nc", "a\tb\nc"},
        {"one\r\ntwo\rthree", "one\\ntwo\\rthree", "one\ntwo\\rthree"},
        {"back\\slash", "back\\\\slash", "back\\slash"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
        {"\x7f\f\v", "\\x7f\\f\\v", "\\x7f\\f\\v"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J", "\\xc2\\x9b2J"},  // C1 CSI
        {"\xc2\xa0\xe9\x9f\xb3\xf0\x9f\x98\x80", "\xc2\xa0\xe9\x9f\xb3\xf0\x9f\x98\x80",
         "\xc2\xa0\xe9\x9f\xb3\xf0\x9f\x98\x80"},                // NBSP, kanji, emoji
        {"\xff\xe3\x81", "\\xff\\xe3\\x81", "\\xff\\xe3\\x81"},  // not UTF-8
        {"\xc2", "\\xc2", "\\xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeForTerminal(c.in, false), c.value) << c.in;
        EXPECT_EQ(EscapeForTerminal(c.in, true), c.layout) << c.in;
    }
}

}  // namespace

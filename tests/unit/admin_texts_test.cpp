// Which language the server's own messages take: Japanese only when the
// first locale variable that is set (LC_ALL, LC_MESSAGES, LANG) names it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/AdminTexts.h"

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

}  // namespace

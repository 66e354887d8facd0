// CP932 <-> UTF-8 through iconv.
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// 日本語 ｶﾀｶﾅ ① ～: kanji, half-width katakana, an NEC special and a character
// whose Unicode mapping is CP932's own (FULLWIDTH TILDE, not WAVE DASH).
const std::string kUtf8 = "日本語 ｶﾀｶﾅ ① ～";
const std::string kCp932 = "\x93\xFA\x96\x7B\x8C\xEA \xB6\xC0\xB6\xC5 \x87\x40 \x81\x60";

TEST(CodePage, RoundTrip) {
    std::string out;
    ASSERT_TRUE(Utf8ToCp932(kUtf8, out));
    EXPECT_EQ(out, kCp932);
    ASSERT_TRUE(Cp932ToUtf8(kCp932, out));
    EXPECT_EQ(out, kUtf8);
    ASSERT_TRUE(Cp932ToUtf8("", out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(Utf8ToCp932Lossy(kUtf8), kCp932);
    EXPECT_EQ(Cp932ToUtf8Lossy(kCp932), kUtf8);
}

TEST(CodePage, FailsOnWhatDoesNotConvert) {
    struct {
        const char* name;
        std::string in;
        bool toCp932;
        std::string lossy;
    } const cases[] = {
        {"Hangul is not in CP932", "a한국b", true, "a??b"},
        {"invalid UTF-8",
         "a\xFF"
         "b",
         true, "a?b"},
        {"UTF-8 cut off", "a\xE6\x97", true, "a?"},
        {"CP932 lead cut off", "a\x82", false, "a?"},
        {"CP932 lead with a bad trail",
         "\x82\x20"
         "b",
         false, "? b"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        bool ok = c.toCp932 ? Utf8ToCp932(c.in, out) : Cp932ToUtf8(c.in, out);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_EQ(c.toCp932 ? Utf8ToCp932Lossy(c.in) : Cp932ToUtf8Lossy(c.in), c.lossy) << c.name;
    }
}

// What the chat converter drops never comes out of a conversion to CP932:
// the IBM extension rows (leads FA-FC) come out as their NEC-selected twins,
// which read back as the same character; the user-defined area (F0-F9)
// counts as missing.
TEST(CodePage, IbmExtensionsBecomeTheirNecTwinsAndTheUserAreaIsMissing) {
    int twins = 0;
    for (int lead = 0xFA; lead <= 0xFC; ++lead) {
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            const std::string ibm{static_cast<char>(lead), static_cast<char>(trail)};
            std::string utf8, back;
            if (trail == 0x7F || !Cp932ToUtf8(ibm, utf8)) continue;
            ASSERT_TRUE(Utf8ToCp932(utf8, back)) << utf8;
            EXPECT_EQ(Utf8ToCp932Lossy(utf8), back);
            const auto l = static_cast<unsigned char>(back[0]);
            EXPECT_TRUE(back.size() == 2 && l < 0xF0) << std::hex << lead << trail;
            std::string again;
            EXPECT_TRUE(Cp932ToUtf8(back, again) && again == utf8) << utf8;
            ++twins;
        }
    }
    EXPECT_EQ(twins, 388);
    // 髙 (FB FC) and ⅰ (FA 40) among words; a user-defined character.
    std::string out;
    ASSERT_TRUE(Utf8ToCp932("高髙ⅰx", out));
    EXPECT_EQ(out, "\x8D\x82\xEE\xE0\xEE\xEFx");
    EXPECT_FALSE(Utf8ToCp932("a\uE000b", out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(Utf8ToCp932Lossy("a\uE000b\uE757"), "a?b?");
}

// Text of any script goes through CP932 as numeric character references,
// one per code point, and comes back whole; text CP932 holds is unchanged.
TEST(CodePage, ReferencesCarryWhatCp932Lacks) {
    struct {
        const char* name;
        std::string utf8;
        std::string cp932;
    } const cases[] = {
        {"emoji", "ok 👍", "ok &#128077;"},
        {"accented Latin", "café", "caf&#233;"},
        {"Hangul", "한국어", "&#54620;&#44397;&#50612;"},
        {"ZWJ family", "👩‍👩‍👧", "&#128105;&#8205;&#128105;&#8205;&#128103;"},
        {"flag", "🇯🇵", "&#127471;&#127477;"},
        {"skin tone", "👍🏽", "&#128077;&#127997;"},
        {"flag of a tag sequence",
         "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
         "&#127988;&#917607;&#917602;&#917605;&#917614;&#917607;&#917631;"},
        {"Japanese and emoji", "日本😀語ｶ", "\x93\xFA\x96\x7B&#128512;\x8C\xEA\xB6"},
        {"look-alikes keep their mapping", "¥〜‾", "\x5C\x81\x60\x7E"},
        {"user-defined area", "\xEE\x80\x80", "&#57344;"},
        {"IBM row as its NEC twin", "髙", "\xEE\xE0"},
        {"Japanese only", kUtf8, kCp932},
        {"invalid UTF-8 stays a question mark",
         "a\xFF"
         "b",
         "a?b"},
    };
    for (const auto& c : cases) {
        const std::string sent = Utf8ToCp932Refs(c.utf8);
        EXPECT_EQ(sent, c.cp932) << c.name;
        if (c.utf8.find('\xFF') != std::string::npos) continue;
        std::string back = Cp932ToUtf8Refs(sent);
        if (std::string(c.name) == "look-alikes keep their mapping")
            EXPECT_EQ(back, "\\～~") << c.name;
        else
            EXPECT_EQ(back, c.utf8) << c.name;
    }
}

// Only a reference to a character without a CP932 form turns back: a
// desktop member's text reaches browsers as typed.
TEST(CodePage, OnlyReferencesToMissingCharactersTurnBack) {
    struct {
        const char* cp932;
        const char* utf8;
    } const cases[] = {
        {"&#65; &#12354; &#165;", "&#65; &#12354; &#165;"},              // A, あ, ¥ exist
        {"&#128077;&#128077", "👍&#128077"},                              // no ';'
        {"&#55357;&#1114112;&#x1F44D;", "&#55357;&#1114112;&#x1F44D;"},  // surrogate, too big, hex
        {"&#00233;&#;&&#233;", "é&#;&é"},
        {"&#12345678;", "&#12345678;"},
        {"\x82\xA0&#233;\x82\xA0", "あéあ"},
        {"&#133;&#155;&#8232;&#8233;&#8205;", "&#133;&#155;&#8232;&#8233;\u200D"},  // breaks stay
    };
    for (const auto& c : cases) EXPECT_EQ(Cp932ToUtf8Refs(c.cp932), c.utf8) << c.cp932;
    EXPECT_TRUE(HasCp932Form(U'あ'));
    EXPECT_TRUE(HasCp932Form(0));
    EXPECT_FALSE(HasCp932Form(0x1F44D));
    EXPECT_FALSE(HasCp932Form(0xE000));
    EXPECT_FALSE(HasCp932Form(0xD800));
    EXPECT_FALSE(HasCp932Form(0xE0067));  // a tag, which converters drop unseen
}

// The tag characters have no CP932 form: none vanishes in a conversion, and
// the answer for every character of the BMP is the converter's own.
TEST(CodePage, NoCharacterVanishesAndEveryAnswerIsTheConverters) {
    const std::string tagged = "a\U000E0067b";
    std::string out;
    EXPECT_FALSE(Utf8ToCp932(tagged, out));
    EXPECT_EQ(Utf8ToCp932Lossy(tagged), "a?b");
    for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string utf8;
        if (cp < 0x800) {
            utf8 += static_cast<char>(0xC0 | cp >> 6);
        } else {
            utf8 += static_cast<char>(0xE0 | cp >> 12);
            utf8 += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        }
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        ASSERT_EQ(HasCp932Form(cp), Utf8ToCp932(utf8, out)) << std::hex << static_cast<uint32_t>(cp);
    }
}

TEST(CodePage, ConvertsOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::string out;
            for (int i = 0; i < 2000; ++i) {
                if (!Utf8ToCp932(kUtf8, out) || out != kCp932) ++failures[t];
                if (!Cp932ToUtf8(kCp932, out) || out != kUtf8) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace

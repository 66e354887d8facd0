/*
 * Checks the text of a settings file line by line and collects notes, each with its line number.
 * The text first goes through CIniFile, so the check sees the Shift_JIS form that the reader works
 * with. A callback then follows the current section and judges each key by it: channel sections
 * have their names and messages tested for encoding, server sections have their numbers tested
 * when asked. Faults and warnings go to separate lists, and nothing is changed or applied here.
 */
#include "core/SettingsText.h"

#include <algorithm>
#include <string_view>

#include "core/Settings.h"
#include "platform/Ascii.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"

namespace {

// Valid UTF-8 with at least one character beyond ASCII: Japanese typed in an
// editor. Shift_JIS text almost never reads as such.
bool LooksLikeUtf8(std::string_view s) {
    // Plain ASCII is valid UTF-8 too; without the test for a high bit, every English name would
    // count as UTF-8.
    return IsUtf8Text(s) && std::any_of(s.begin(), s.end(), [](char c) { return c & 0x80; });
}

// Decoding alone does not settle it, since the bytes of UTF-8 Japanese can also happen to form
// valid code page 932 characters. The converted text is thrown away.
bool IsSjisText(std::string_view s) {
    std::string utf8;
    return Cp932ToUtf8(s, utf8) && !LooksLikeUtf8(s);
}

bool IsDecimal(std::string_view v, bool bSigned) {
    if (bSigned && !v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
    // Nine digits give at most 999999999, which fits a 32-bit int, so the caller's std::stoi
    // cannot overflow and throw. Leading zeros count towards the nine.
    if (v.empty() || v.size() > 9) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

CSettingsNotes CheckSettingsText(const std::string& text, bool bIntegers, bool bEnglish) {
    CSettingsNotes notes;
    std::vector<CSettingsNote>& faults = notes.faults;
    std::vector<CSettingsNote>& warnings = notes.warnings;
    // Read as the reader reads it: a UTF-8 file's texts are Shift_JIS inside.
    platform::CIniFile file;
    file.ParseFile(text);
    const std::string sjis = file.SjisText();
    std::string section;
    bool bInSection = false;
    // A return inside the callback ends only the current line, so one pass gathers the notes of
    // the whole file, at most one for each line.
    platform::ForEachIniLine(sjis, [&](const platform::CIniLine& l) {
        const int nLine = l.nLine;
        if (l.kind == platform::CIniLine::kSection) {
            // An unclosed line leaves the section as it was: keys below it are judged under the
            // section before.
            if (!l.bClosed) {
                faults.push_back({nLine, bEnglish ? "a section line must end in ']'"
                                                  : "セクションの行は']'で終わる必要があります"});
                return;
            }
            section = std::string(l.name);
            bInSection = true;
            if (!IsServerSection(section) && !section.empty() && !IsSjisText(section))
                warnings.push_back(
                    {nLine, bEnglish ? "the channel name [" + section +
                                           "] is not Shift_JIS (UTF-8 from an editor?): browsers "
                                           "show it garbled; give it with `morvalenctl channel "
                                           "add`, which converts"
                                     : "チャンネル名[" + section +
                                           "]はShift_JISではありません(エディタのUTF-8?)。"
                                           "ブラウザでは文字化けします。変換する`morvalenctl "
                                           "channel add`で指定してください"});
            return;
        }
        if (l.kind == platform::CIniLine::kNeither) {
            faults.push_back({nLine, bEnglish ? "neither [section] nor key=value"
                                              : "[セクション]でもキー=値でもありません"});
            return;
        }
        if (!bInSection) {
            faults.push_back({nLine, bEnglish ? "a key before the first [section]"
                                              : "最初の[セクション]より前にキーがあります"});
            return;
        }
        const std::string_view key = l.name;
        const std::string_view value = l.value;
        if (!IsServerSection(section)) {
            if (platform::EqualNoCase(key, "MSG") && !IsSjisText(value))
                warnings.push_back(
                    {nLine, bEnglish
                                ? "the message of [" + section +
                                      "] is not Shift_JIS (UTF-8 from an editor?): members "
                                      "see it garbled; set it with `morvalenctl channel set "
                                      "NAME --message TEXT`, which converts"
                                : "[" + section +
                                      "]のメッセージはShift_JISではありません(エディタのUTF-8?)。"
                                      "変換する`morvalenctl channel set`で指定してください"});
            return;
        }
        // Only keys of server sections get this far. Unknown keys and keys that hold text pass
        // without a note.
        if (!bIntegers) return;
        const platform::CSetting* pKey = FindServerKey(section, key);
        if (!pKey || !pKey->IsInteger()) return;
        const bool bPort = pKey->IsPort();
        bool ok = IsDecimal(value, !bPort);
        // IsDecimal has to come first, as std::stoi throws on text without digits. For a port,
        // 65536 and 0 pass as decimals and fail here on the range.
        if (ok && bPort) {
            int port = std::stoi(std::string(value));
            ok = port >= 1 && port <= 65535;
        }
        if (!ok) {
            std::string what = "[" + section + "] " + std::string(key);
            faults.push_back({nLine, bEnglish
                                         ? what + (bPort ? " must be a number from 1 to 65535"
                                                         : " must be a number")
                                         : what + (bPort ? "は1から65535までの数で指定してください"
                                                         : "は数で指定してください")});
        }
    });
    return notes;
}

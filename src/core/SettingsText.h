// What an administrator's edit of the settings file can get wrong, found in
// the text itself before anything of it is used: faults (a reload refuses the
// file and changes nothing) and warnings (channel names and messages that are
// not Shift_JIS, as an editor's UTF-8 is). Each names its line.
#pragma once

#include <string>
#include <vector>

struct CSettingsNote {
    int nLine;
    std::string text;  // in the language asked for
};

struct CSettingsNotes {
    std::vector<CSettingsNote> faults, warnings;
};

// bIntegers: also the server keys whose values must be numbers (ports from 1
// to 65535, the other numbers not negative).
CSettingsNotes CheckSettingsText(const std::string& text, bool bIntegers, bool bEnglish);

// The settings file: sections of key=value lines, read and written as bytes.
// Section and key names match without regard to ASCII case (a Shift_JIS
// double-byte character compares byte for byte); keys and values
// are trimmed of surrounding blanks, and a value in matching double quotes
// loses them. The writer quotes a value whose blanks or quotes would
// otherwise be lost, so what is saved reads back the same. Every section
// line starts a section and is listed, in file order; a key is looked up in
// the first section whose name matches, never in a later one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One line of a settings text as the reader takes it: blank and comment
// lines are skipped, names and values trimmed, a quoted value unquoted.
// The file's reader and the check before a reload share it, so both see
// the same sections and keys.
struct CIniLine {
    enum EKind { kSection, kKeyValue, kNeither };
    EKind kind;
    int nLine;               // counted from 1, blank lines included
    std::string_view name;   // the section's name, or the key
    std::string_view value;  // key=value only
    bool bClosed;            // section only: the line ends in ']'
};
void ForEachIniLine(std::string_view text, const std::function<void(const CIniLine&)>& visit);

class CIniFile {
public:
    // Reads path; a missing or unreadable file gives an empty set.
    bool Load(const std::string& path);
    void Parse(std::string_view text);

    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view def) const;
    // Optional sign and leading digits; anything else gives 0.
    int GetInt(std::string_view section, std::string_view key, int def) const;
    // Creates the section (at the end) or the key (at the end of its section).
    void SetString(std::string_view section, std::string_view key, std::string_view value);
    std::vector<std::string> SectionNames() const;

    std::string Serialize() const;
    // Writes <file>.tmp beside the file path names (links followed: a link
    // stays a link), fsyncs and renames it over that file, so a failed save
    // leaves the old file whole. New files get mode 0600.
    bool SaveAtomic(const std::string& path) const;

private:
    struct Key {
        std::string name;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Key> keys;
    };
    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);

    std::vector<Section> m_sections;
};

}  // namespace platform

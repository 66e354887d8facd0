// The settings file: sections of key=value lines, read and written as bytes.
// Section and key names match without regard to ASCII case (a Shift_JIS
// double-byte character compares byte for byte); keys and values
// are trimmed of surrounding blanks, and a value in matching double quotes
// loses them. The writer quotes a value whose blanks or quotes would
// otherwise be lost, so what is saved reads back the same. Every section
// line starts a section and is listed, in file order; a key is looked up in
// the first section whose name matches, never in a later one.
//
// A file keeps every line it was parsed from: an edit rewrites only the
// line of the key it sets, adds lines for a new key or section, or drops a
// removed section's lines. Comments, blank lines, order, unknown sections
// and keys and line ends stay as they were, as the profile functions of
// the desktop platform keep a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// A settings file is read only when it is a regular file of at most this
// size (a link to a FIFO or a device must not wedge or flood the server).
inline constexpr size_t kMaxSettingsBytes = 4 << 20;
// Reads such a file, opened without blocking. False with why (a short
// reason) and errno set: ENOENT for a missing file, EINVAL for one that is
// not a regular file, EFBIG for one too large, else the system's error.
bool ReadSettingsText(const std::string& path, std::string& out, std::string& why);

// The encoding a settings file is kept in. Inside, texts are always the
// Shift_JIS bytes the rest of the system uses; a UTF-8 file's texts (section
// names, channel values, SrvName) are converted as it is read, a character
// Shift_JIS lacks as its reference ("&#233;"), and back as it is saved.
// Folders and numbers are bytes as they stand in either form: file names on
// this platform are UTF-8.
enum class ESettingsForm { kShiftJis, kUtf8 };
// Valid UTF-8 (with or without a byte order mark) is UTF-8, ASCII alone
// included; anything else is Shift_JIS. Half-width katakana alone (bytes
// A1-DF) can form valid UTF-8 (ﾃｽ is C3 BD, ý): such a file reads as UTF-8.
ESettingsForm DetectSettingsForm(std::string_view bytes);

class CIniFile {
public:
    // Reads path (ReadSettingsText); a missing or unreadable file gives an empty set.
    bool Load(const std::string& path);
    // Shift_JIS text (the form becomes kShiftJis).
    void Parse(std::string_view text);
    // A file's bytes in the form they are in (DetectSettingsForm); what is
    // saved later is in that form, lines left alone byte for byte.
    void ParseFile(std::string_view bytes);
    ESettingsForm Form() const { return m_eForm; }
    // The form Serialize writes; lines read keep their own bytes.
    void SetForm(ESettingsForm form) { m_eForm = form; }
    // The text as the readers take it (Shift_JIS), one line for each line of
    // the file, whatever its form.
    std::string SjisText() const;

    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view def) const;
    // Optional sign and leading digits; anything else gives 0.
    int GetInt(std::string_view section, std::string_view key, int def) const;
    bool HasKey(std::string_view section, std::string_view key) const;
    bool HasSection(std::string_view section) const;
    // Creates the section (at the end) or the key (after the last key of its
    // section); an existing key keeps its line, only its value is replaced.
    void SetString(std::string_view section, std::string_view key, std::string_view value);
    // Drops the first section of that name with its lines (not the blank
    // and comment lines after its last key, which belong to what follows).
    void RemoveSection(std::string_view section);
    // Drops every section of that name, as RemoveSection drops one (a
    // channel written twice by hand is one channel), but those named
    // exactly as one of keep.
    void RemoveEverySection(std::string_view section, const std::vector<std::string>& keep);
    std::vector<std::string> SectionNames() const;
    // Every key of section (the first of that name), in file order.
    std::vector<std::pair<std::string, std::string>> Keys(std::string_view section) const;

    // In the file's form.
    std::string Serialize() const;
    // Writes <file>.tmp beside the file path names (links followed: a link
    // stays a link), fsyncs and renames it over that file, so a failed save
    // leaves the old file whole. New files get mode 0600.
    bool SaveAtomic(const std::string& path) const;

private:
    // One line of the file with its line end ("" for a last line without one).
    struct Line {
        std::string text;
        std::string eol;
        bool bKey = false;
        std::string name;  // key only
        std::string value;
        // UTF-8 form: the line's bytes as read, kept while text is unchanged.
        std::string raw;
        bool bRaw = false;
    };
    struct Section {
        std::string name;
        Line header;
        std::vector<Line> lines;
    };
    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);
    const Line* FindKey(const Section& s, std::string_view key) const;
    void RemoveAt(size_t i);
    // The line end new lines get: the file's own (its first line's), else LF.
    std::string NewLineEnd() const;
    // The file's last line ends in a line end before anything is appended.
    void EndLastLine();

    // UTF-8 form: how a line goes back to the file.
    std::string LineBytes(const Line& l, std::string_view section) const;

    std::vector<Line> m_preamble;  // lines before the first section
    std::vector<Section> m_sections;
    ESettingsForm m_eForm = ESettingsForm::kShiftJis;
    bool m_bBom = false;  // a UTF-8 file that began with a byte order mark
};

}  // namespace platform

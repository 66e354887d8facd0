// One key of the settings file as a typed value: its section, key, place in
// the section, default and --help line, beside the value in force. Each
// layer declares the values it reads, once, as inline variables of a header
// of its own (net/NetSettings.h, chat/ChatSettings.h, web/WebSettings.h,
// core/Settings.h); every declaration joins one process-wide list before
// main() runs, and the settings table (core/Settings.cpp) reads, saves and
// describes that list in the file's order. A layer reads its values
// directly, never through the document.
// Values are read and changed on the loop thread (the archive pool reads its
// size once, when it starts a worker).
#pragma once

#include <string>

namespace platform {

class CIniFile;

// What an integer key holds beyond a number (see CIntSetting).
enum class IntRule { Number, Port, Limit };
// What reading does to a string key that names a folder (see CTextSetting).
enum class FolderRule { None, Normalize, Create };

class CSetting {
public:
    CSetting(const CSetting&) = delete;
    CSetting& operator=(const CSetting&) = delete;

    const char* Section() const { return m_pSection; }
    const char* Key() const { return m_pKey; }
    // Where the key stands in its section when the file is written (the
    // sections' own order is the table's).
    int Place() const { return m_nPlace; }
    const char* Help() const { return m_pHelp; }
    // A change takes effect only when the section's service starts again
    // (its listener, its folders); the service asks its keys for this.
    bool RestartsService() const { return m_bRestartsService; }
    // The value in force as the file writes it: what a reload compares.
    virtual std::string ValueText() const = 0;

    // Whether the file holds a number here; bPort: a port, 1 to 65535.
    virtual bool IsInteger(bool& bPort) const = 0;
    // The default as --help shows it (a folder's below base, which ends in '/').
    virtual std::string DefaultText(const std::string& base) const = 0;
    // The value from ini, the default for a missing key. bCreateFolders
    // false: a folder that reading would create is only normalised (a check
    // that changes nothing).
    virtual void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders) = 0;
    // Into ini, unless the value's rule keeps it out of the file.
    virtual void Write(CIniFile& ini) const = 0;

    // Every value declared in the process, in no order that matters.
    static CSetting* First() { return s_pFirst; }
    CSetting* Next() const { return m_pNext; }

protected:
    CSetting(const char* section, const char* key, int nPlace, const char* help,
             bool bRestartsService);
    ~CSetting() = default;

private:
    const char* m_pSection;
    const char* m_pKey;
    int m_nPlace;
    const char* m_pHelp;
    bool m_bRestartsService;
    CSetting* m_pNext;
    static inline constinit CSetting* s_pFirst = nullptr;
};

// An integer key. A limit (a bound on what peers may take; 0 turns it off)
// reads a negative value as 0 and is written back only when it differs from
// its default, so that files that never set it stay as they were.
class CIntSetting final : public CSetting {
public:
    struct CKey {
        const char* section;
        const char* key;
        int nPlace;
        int nDefault;
        const char* help;
        IntRule rule = IntRule::Number;
        bool bRestartsService = false;
    };
    explicit CIntSetting(const CKey& k)
        : CSetting(k.section, k.key, k.nPlace, k.help, k.bRestartsService),
          m_nValue(k.nDefault),
          m_nDefault(k.nDefault),
          m_rule(k.rule) {}

    int Get() const { return m_nValue; }
    void Set(int n) { m_nValue = n; }
    int Default() const { return m_nDefault; }

    bool IsInteger(bool& bPort) const override;
    std::string ValueText() const override { return std::to_string(m_nValue); }
    std::string DefaultText(const std::string& base) const override;
    void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders) override;
    void Write(CIniFile& ini) const override;

private:
    int m_nValue;
    const int m_nDefault;
    const IntRule m_rule;
};

// A string key. A folder's default lies below the base folder (the settings
// file's), and reading normalises it to one final '/' (NormalizeFolder) or
// also makes its missing folders (CreateFolders; an empty value stays empty
// and makes nothing). bOnlyWhenSet: written back only when not empty (a key
// added later, so that files that never set it stay as they were).
class CTextSetting final : public CSetting {
public:
    struct CKey {
        const char* section;
        const char* key;
        int nPlace;
        const char* strDefault;
        const char* help;
        FolderRule folder = FolderRule::None;
        bool bOnlyWhenSet = false;
        // Written back only when it differs from its default (a folder key
        // added later, whose value is never empty).
        bool bOnlyWhenChanged = false;
        bool bRestartsService = false;
    };
    explicit CTextSetting(const CKey& k)
        : CSetting(k.section, k.key, k.nPlace, k.help, k.bRestartsService),
          m_strValue(k.strDefault),
          m_pDefault(k.strDefault),
          m_folder(k.folder),
          m_bOnlyWhenSet(k.bOnlyWhenSet),
          m_bOnlyWhenChanged(k.bOnlyWhenChanged) {}

    const std::string& Get() const { return m_strValue; }
    void Set(std::string value) { m_strValue = std::move(value); }

    bool IsInteger(bool& bPort) const override;
    std::string ValueText() const override { return m_strValue; }
    std::string DefaultText(const std::string& base) const override;
    void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders) override;
    void Write(CIniFile& ini) const override;

private:
    std::string m_strValue;
    const char* const m_pDefault;
    const FolderRule m_folder;
    const bool m_bOnlyWhenSet;
    const bool m_bOnlyWhenChanged;
    std::string m_strDefaultRead;  // the default as the last read made it
};

// Removes every '/' at the end, then appends exactly one.
void NormalizeFolder(std::string& path);
// Normalises path and makes every folder of it that is missing; the result
// says whether the last one exists. An empty path stays empty.
bool CreateFolders(std::string& path);

}  // namespace platform

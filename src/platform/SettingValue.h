// The keys of the settings file as typed values. A key is declared once, as a
// constant of the layer that reads it (net/NetSettings.h, chat/ChatSettings.h,
// web/WebSettings.h, core/Settings.h, ...): section, key, default, --help
// line and rule. The values themselves live apart, in one immutable set of
// every key's value (CSettingValues), which the settings table in core reads
// from the file, writes and describes in the file's order.
// One set is in force; the reader builds a new one (start, reload, a change)
// and puts it into force whole, so a layer's Get() always sees one file's
// values together. Loop thread only: a thread of its own takes what it needs
// with its job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class CIniFile;
class CSettingValues;

// What an integer key holds beyond a number (see CIntSetting).
enum class IntRule { Number, Port, Limit };
// What reading does to a string key that names a folder (see CTextSetting).
enum class FolderRule { None, Normalize, Create };

// A key's declaration: fixed at start, the same for every set of values.
class CSetting {
public:
    CSetting(const CSetting&) = delete;
    CSetting& operator=(const CSetting&) = delete;

    const char* Section() const { return m_pSection; }
    const char* Key() const { return m_pKey; }
    const char* Help() const { return m_pHelp; }
    // A change takes effect only when the section's service starts again
    // (its listener, its folders); the service asks its keys for this.
    bool RestartsService() const { return m_bRestartsService; }
    // Whether the file holds a number here, and a port (1 to 65535).
    virtual bool IsInteger() const { return false; }
    virtual bool IsPort() const { return false; }
    // The value in values as the file writes it: what a reload compares.
    virtual std::string ValueText(const CSettingValues& values) const = 0;
    // The default as --help shows it (a folder's below base, which ends in '/').
    virtual std::string DefaultText(const std::string& base) const = 0;
    // The value from ini into values, the default for a missing key.
    // bCreateFolders false: a folder that reading would create is only
    // normalised (a check that changes nothing).
    virtual void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders,
                      CSettingValues& values) const = 0;
    // The value in values into ini, unless its rule keeps it out of the file.
    virtual void Write(const CSettingValues& values, CIniFile& ini) const = 0;

    // Every key declared in the process, in no order that matters (the
    // file's order is the settings table's).
    static const CSetting* First() { return s_pFirst; }
    const CSetting* Next() const { return m_pNext; }

protected:
    CSetting(const char* section, const char* key, const char* help, bool bRestartsService);
    ~CSetting() = default;
    // The key's own place in every set of values.
    size_t Slot() const { return m_nSlot; }
    // The default, without a file or a base folder: the values before any read.
    virtual void PutDefault(CSettingValues& values) const = 0;

private:
    friend class CSettingValues;
    const char* m_pSection;
    const char* m_pKey;
    const char* m_pHelp;
    bool m_bRestartsService;
    size_t m_nSlot;
    const CSetting* m_pNext;
    static inline constinit const CSetting* s_pFirst = nullptr;
    static inline constinit size_t s_nCount = 0;
};

// An integer key. A limit (a bound on what peers may take; 0 turns it off)
// reads a negative value as 0 and is written back only when it differs from
// its default, so that files that never set it stay as they were.
class CIntSetting final : public CSetting {
public:
    struct CKey {
        const char* section;
        const char* key;
        int nDefault;
        const char* help;
        IntRule rule = IntRule::Number;
        bool bRestartsService = false;
    };
    explicit CIntSetting(const CKey& k)
        : CSetting(k.section, k.key, k.help, k.bRestartsService),
          m_nDefault(k.nDefault),
          m_rule(k.rule) {}

    // The value in force.
    int Get() const;
    int In(const CSettingValues& values) const;
    int Default() const { return m_nDefault; }

    bool IsInteger() const override { return true; }
    bool IsPort() const override { return m_rule == IntRule::Port; }
    std::string ValueText(const CSettingValues& values) const override;
    std::string DefaultText(const std::string& base) const override;
    void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders,
              CSettingValues& values) const override;
    void Write(const CSettingValues& values, CIniFile& ini) const override;

private:
    friend class CSettingValues;
    void PutDefault(CSettingValues& values) const override;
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
        : CSetting(k.section, k.key, k.help, k.bRestartsService),
          m_pDefault(k.strDefault),
          m_folder(k.folder),
          m_bOnlyWhenSet(k.bOnlyWhenSet),
          m_bOnlyWhenChanged(k.bOnlyWhenChanged) {}

    // The value in force; the reference holds until the set after the next
    // one comes into force.
    const std::string& Get() const;
    const std::string& In(const CSettingValues& values) const;

    std::string ValueText(const CSettingValues& values) const override { return In(values); }
    std::string DefaultText(const std::string& base) const override;
    void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders,
              CSettingValues& values) const override;
    void Write(const CSettingValues& values, CIniFile& ini) const override;

private:
    friend class CSettingValues;
    void PutDefault(CSettingValues& values) const override;
    const char* const m_pDefault;
    const FolderRule m_folder;
    const bool m_bOnlyWhenSet;
    const bool m_bOnlyWhenChanged;
};

// IPv4 addresses as the file writes them (dotted or "localhost", separated
// by commas or blanks), parsed once, when read.
struct CAddressList {
    std::string strText;              // as written
    std::vector<uint32_t> addresses;  // network order, each once
    std::string strBad;               // the first entry that is no address
    // peerAddr (dotted) is one of the addresses.
    bool Holds(std::string_view peerAddr) const;
    // The addresses dotted, separated by ", ".
    std::string Dotted() const;
};
CAddressList ParseAddressList(std::string_view text);

// A string key holding addresses (CAddressList); written back only when not
// empty (a key added later).
class CAddressListSetting final : public CSetting {
public:
    struct CKey {
        const char* section;
        const char* key;
        const char* help;
    };
    explicit CAddressListSetting(const CKey& k) : CSetting(k.section, k.key, k.help, false) {}

    const CAddressList& Get() const;
    const CAddressList& In(const CSettingValues& values) const;

    std::string ValueText(const CSettingValues& values) const override {
        return In(values).strText;
    }
    std::string DefaultText(const std::string&) const override { return ""; }
    void Read(const CIniFile& ini, const std::string& base, bool bCreateFolders,
              CSettingValues& values) const override;
    void Write(const CSettingValues& values, CIniFile& ini) const override;

private:
    friend class CSettingValues;
    void PutDefault(CSettingValues& values) const override;
};

// One value of every declared key. Built whole by a reader, never changed
// once in force: a change is a new set (With) put into force.
class CSettingValues {
public:
    // Every key at its default, folders as their defaults stand (no base).
    CSettingValues();

    // A copy with one value changed (the rule of a limit applies).
    CSettingValues With(const CIntSetting& key, int nValue) const;
    CSettingValues With(const CTextSetting& key, std::string value) const;
    CSettingValues With(const CAddressListSetting& key, std::string_view text) const;

    // The set in force (every default before the first is put), and the one
    // that replaces it.
    static const CSettingValues& InForce() { return s_pInForce ? *s_pInForce : PutDefaults(); }
    static void PutInForce(CSettingValues values);

private:
    friend class CIntSetting;
    friend class CTextSetting;
    friend class CAddressListSetting;
    struct CSlot {
        int nValue = 0;
        std::string strValue;
        std::string strDefaultRead;  // a folder's default as the read made it
        CAddressList list;
    };
    CSlot& At(const CSetting& key) { return m_slots[key.Slot()]; }
    const CSlot& At(const CSetting& key) const { return m_slots[key.Slot()]; }
    static const CSettingValues& PutDefaults();

    std::vector<CSlot> m_slots;
    // Read on every Get(); its owner keeps it (and the one before it).
    static inline constinit const CSettingValues* s_pInForce = nullptr;
};

inline int CIntSetting::Get() const { return In(CSettingValues::InForce()); }
inline int CIntSetting::In(const CSettingValues& values) const { return values.At(*this).nValue; }
inline const std::string& CTextSetting::Get() const { return In(CSettingValues::InForce()); }
inline const std::string& CTextSetting::In(const CSettingValues& values) const {
    return values.At(*this).strValue;
}
inline const CAddressList& CAddressListSetting::Get() const {
    return In(CSettingValues::InForce());
}
inline const CAddressList& CAddressListSetting::In(const CSettingValues& values) const {
    return values.At(*this).list;
}

// Removes every '/' at the end, then appends exactly one.
void NormalizeFolder(std::string& path);
// Normalises path and makes every folder of it that is missing; the result
// says whether the last one exists. An empty path stays empty.
bool CreateFolders(std::string& path);

}  // namespace platform

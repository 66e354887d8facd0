/*
 * Holds the program's settings as whole sets of values and moves them between an ini file and
 * memory. Each setting object registers itself on construction and gets a slot number, by which it
 * finds its own value in a set. A set starts from the defaults, is filled by the settings' Read
 * methods or copied with one change by With, and takes effect only through PutInForce. The helpers
 * at the end parse address lists and bring folder paths into one form.
 */
#include "platform/SettingValue.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/AsyncSocket.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace platform {

namespace {

// The owner of the set in force and of the one before it: a reference a
// reader took just before a replacement stays good until the next one. Never
// destroyed, so that a reader in a destructor at exit still finds its set.
struct CHeld {
    std::unique_ptr<const CSettingValues> pCurrent, pRetired;
};
CHeld& Held() {
    static CHeld* s_pHeld = new CHeld;
    return *s_pHeld;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Takes the next slot number and goes to the head of the list, so settings made in the order A, B,
// C are walked C, B, A.
CSetting::CSetting(const char* section, const char* key, const char* help, bool bRestartsService)
    : m_pSection(section),
      m_pKey(key),
      m_pHelp(help),
      m_bRestartsService(bRestartsService),
      m_nSlot(s_nCount++),
      m_pNext(s_pFirst) {
    s_pFirst = this;
}

// The slot count is fixed here: a setting constructed later would have a number past this set's
// end, so the settings must exist before the first set is made.
CSettingValues::CSettingValues() : m_slots(CSetting::s_nCount) {
    for (const CSetting* p = CSetting::First(); p; p = p->Next()) p->PutDefault(*this);
}

CSettingValues CSettingValues::With(const CIntSetting& key, int nValue) const {
    CSettingValues copy = *this;
    copy.At(key).nValue = key.m_rule == IntRule::Limit && nValue < 0 ? 0 : nValue;
    return copy;
}

CSettingValues CSettingValues::With(const CTextSetting& key, std::string value) const {
    CSettingValues copy = *this;
    copy.At(key).strValue = std::move(value);
    return copy;
}

CSettingValues CSettingValues::With(const CAddressListSetting& key, std::string_view text) const {
    CSettingValues copy = *this;
    copy.At(key).list = ParseAddressList(text);
    return copy;
}

const CSettingValues& CSettingValues::PutDefaults() {
    PutInForce(CSettingValues());
    return *s_pInForce;
}

// The outgoing set is moved, not copied, so references into it keep their address. With A retired
// and B in force, putting C frees A, retires B and points readers at C.
void CSettingValues::PutInForce(CSettingValues values) {
    CHeld& held = Held();
    held.pRetired = std::move(held.pCurrent);
    held.pCurrent = std::make_unique<const CSettingValues>(std::move(values));
    s_pInForce = held.pCurrent.get();
}

void CIntSetting::PutDefault(CSettingValues& values) const { values.At(*this).nValue = m_nDefault; }

std::string CIntSetting::ValueText(const CSettingValues& values) const {
    return std::to_string(In(values));
}

std::string CIntSetting::DefaultText(const std::string&) const {
    return std::to_string(m_nDefault);
}

void CIntSetting::Read(const CIniFile& ini, const std::string&, bool,
                       CSettingValues& values) const {
    int n = ini.GetInt(Section(), Key(), m_nDefault);
    if (m_rule == IntRule::Limit && n < 0) n = 0;
    values.At(*this).nValue = n;
}

// A Limit that equals its default stays out of the file; under another rule the number is written
// even when it is the default.
void CIntSetting::Write(const CSettingValues& values, CIniFile& ini) const {
    const int n = In(values);
    if (m_rule == IntRule::Limit && n == m_nDefault) return;
    ini.SetString(Section(), Key(), std::to_string(n));
}

void CTextSetting::PutDefault(CSettingValues& values) const {
    values.At(*this).strValue = m_pDefault;
    values.At(*this).strDefaultRead = m_pDefault;
}

std::string CTextSetting::DefaultText(const std::string& base) const {
    return (m_folder == FolderRule::None ? std::string() : base) + m_pDefault;
}

void CTextSetting::Read(const CIniFile& ini, const std::string& base, bool bCreateFolders,
                        CSettingValues& values) const {
    CSettingValues::CSlot& slot = values.At(*this);
    slot.strDefaultRead = DefaultText(base);
    // Brought into the same form as the value below; otherwise a default lacking its final '/'
    // would look changed to Write.
    if (m_folder != FolderRule::None && !slot.strDefaultRead.empty())
        NormalizeFolder(slot.strDefaultRead);
    std::string value = ini.GetString(Section(), Key(), DefaultText(base));
    if (m_folder == FolderRule::Normalize) NormalizeFolder(value);
    // Both branches give the same text and leave an empty value empty; the flag only decides
    // whether directories are made. A failure to make them does not stop the value from being
    // stored.
    if (m_folder == FolderRule::Create) {
        if (bCreateFolders)
            CreateFolders(value);
        else if (!value.empty())
            NormalizeFolder(value);
    }
    slot.strValue = std::move(value);
}

void CTextSetting::Write(const CSettingValues& values, CIniFile& ini) const {
    const CSettingValues::CSlot& slot = values.At(*this);
    if (m_bOnlyWhenSet && slot.strValue.empty()) return;
    if (m_bOnlyWhenChanged && slot.strValue == slot.strDefaultRead) return;
    ini.SetString(Section(), Key(), slot.strValue);
}

void CAddressListSetting::PutDefault(CSettingValues& values) const { values.At(*this).list = {}; }

void CAddressListSetting::Read(const CIniFile& ini, const std::string&, bool,
                               CSettingValues& values) const {
    values.At(*this).list = ParseAddressList(ini.GetString(Section(), Key(), ""));
}

void CAddressListSetting::Write(const CSettingValues& values, CIniFile& ini) const {
    const std::string& text = In(values).strText;
    if (!text.empty()) ini.SetString(Section(), Key(), text);
}

CAddressList ParseAddressList(std::string_view text) {
    CAddressList list;
    list.strText = std::string(text);
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',' || IsBlank(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && text[end] != ',' && !IsBlank(text[end])) ++end;
        std::string entry(text.substr(i, end - i));
        i = end;
        in_addr addr{};
        if (!ParseListenAddress(entry, addr)) {
            if (list.strBad.empty()) list.strBad = entry;
            continue;
        }
        if (std::find(list.addresses.begin(), list.addresses.end(), addr.s_addr) ==
            list.addresses.end())
            list.addresses.push_back(addr.s_addr);
    }
    return list;
}

// An empty list holds nobody. The peer must be a dotted IPv4 literal; an IPv6 literal or a name
// never matches. Both sides of the comparison are in network order.
bool CAddressList::Holds(std::string_view peerAddr) const {
    in_addr addr{};
    if (addresses.empty() || peerAddr.empty() ||
        inet_pton(AF_INET, std::string(peerAddr).c_str(), &addr) != 1)
        return false;
    return std::find(addresses.begin(), addresses.end(), addr.s_addr) != addresses.end();
}

std::string CAddressList::Dotted() const {
    std::string out;
    for (uint32_t a : addresses) {
        in_addr addr{};
        addr.s_addr = a;
        char dotted[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &addr, dotted, sizeof dotted)) continue;
        out += (out.empty() ? "" : ", ") + std::string(dotted);
    }
    return out;
}

// "/a//" and "/a" both become "/a/"; an empty path becomes "/", so callers that take empty as
// unset must test for it first.
void NormalizeFolder(std::string& path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += '/';
}

bool CreateFolders(std::string& path) {
    if (path.empty()) return false;
    NormalizeFolder(path);
    if (path == "/") return true;
    bool ok = true;
    // Every prefix that ends before a '/' (the leading root excepted).
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        // Overwritten on each round, so the deepest folder alone decides the result: for "/a/b/"
        // the prefixes are "/a" and then "/a/b".
        ok = PathExists(prefix) || MakeDirectory(prefix);
    }
    return ok;
}

}  // namespace platform

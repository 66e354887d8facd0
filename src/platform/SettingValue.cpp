#include "platform/SettingValue.h"

#include "platform/Files.h"
#include "platform/IniFile.h"

namespace platform {

CSetting::CSetting(const char* section, const char* key, int nPlace, const char* help,
                   bool bRestartsService)
    : m_pSection(section),
      m_pKey(key),
      m_nPlace(nPlace),
      m_pHelp(help),
      m_bRestartsService(bRestartsService),
      m_pNext(s_pFirst) {
    s_pFirst = this;
}

bool CIntSetting::IsInteger(bool& bPort) const {
    bPort = m_rule == IntRule::Port;
    return true;
}

std::string CIntSetting::DefaultText(const std::string&) const {
    return std::to_string(m_nDefault);
}

void CIntSetting::Read(const CIniFile& ini, const std::string&, bool) {
    m_nValue = ini.GetInt(Section(), Key(), m_nDefault);
    if (m_rule == IntRule::Limit && m_nValue < 0) m_nValue = 0;
}

void CIntSetting::Write(CIniFile& ini) const {
    if (m_rule == IntRule::Limit && m_nValue == m_nDefault) return;
    ini.SetString(Section(), Key(), std::to_string(m_nValue));
}

bool CTextSetting::IsInteger(bool& bPort) const {
    bPort = false;
    return false;
}

std::string CTextSetting::DefaultText(const std::string& base) const {
    return (m_folder == FolderRule::None ? std::string() : base) + m_pDefault;
}

void CTextSetting::Read(const CIniFile& ini, const std::string& base, bool bCreateFolders) {
    m_strDefaultRead = DefaultText(base);
    if (m_folder != FolderRule::None && !m_strDefaultRead.empty())
        NormalizeFolder(m_strDefaultRead);
    m_strValue = ini.GetString(Section(), Key(), DefaultText(base));
    if (m_folder == FolderRule::Normalize) NormalizeFolder(m_strValue);
    if (m_folder == FolderRule::Create) {
        if (bCreateFolders)
            CreateFolders(m_strValue);
        else if (!m_strValue.empty())
            NormalizeFolder(m_strValue);
    }
}

void CTextSetting::Write(CIniFile& ini) const {
    if (m_bOnlyWhenSet && m_strValue.empty()) return;
    if (m_bOnlyWhenChanged && m_strValue == m_strDefaultRead) return;
    ini.SetString(Section(), Key(), m_strValue);
}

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
        ok = PathExists(prefix) || MakeDirectory(prefix);
    }
    return ok;
}

}  // namespace platform

#include "core/Settings.h"

#include "core/MorvalenDoc.h"
#include "platform/Ascii.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace {

enum class AfterRead { Nothing, Normalize, CreateFolders };

// One key: an integer field (pInt) or a string field (pString); a string
// default marked bInBase is a folder below the base folder.
struct CSettingKey {
    const char* section;
    const char* key;
    int CMorvalenDoc::*pInt;
    std::string CMorvalenDoc::*pString;
    int nDefault;
    const char* strDefault;
    bool bInBase;
    AfterRead after;
};

// In the order of reading and of writing.
const CSettingKey kSettings[] = {
    {"WebSrv", "Port", &CMorvalenDoc::m_nWebPort, nullptr, kDefaultWebPort, nullptr, false,
     AfterRead::Nothing},
    {"WebSrv", "Root", nullptr, &CMorvalenDoc::m_strWebRoot, 0, "public_html/", true,
     AfterRead::Normalize},
    {"WebSrv", "System", nullptr, &CMorvalenDoc::m_strSystemDir, 0, "system_html/", true,
     AfterRead::Normalize},
    {"WebSrv", "Log", nullptr, &CMorvalenDoc::m_strHttpLogDir, 0, "http_log/", true,
     AfterRead::CreateFolders},
    {"ChatSrv", "Port", &CMorvalenDoc::m_nChatPort, nullptr, kDefaultChatPort, nullptr, false,
     AfterRead::Nothing},
    {"ChatSrv", "Log", nullptr, &CMorvalenDoc::m_strChatLogDir, 0, "chat_log/", true,
     AfterRead::CreateFolders},
    {"General", "SrvName", nullptr, &CMorvalenDoc::m_strServerName, 0, "Morvalen", false,
     AfterRead::Nothing},
    {"General", "GetHostName", &CMorvalenDoc::m_bGetHostName, nullptr, kDefaultGetHostName, nullptr,
     false, AfterRead::Nothing},
};

}  // namespace

void ReadServerSettings(const platform::CIniFile& ini, const std::string& base, CMorvalenDoc& doc) {
    for (const CSettingKey& k : kSettings) {
        if (k.pInt) {
            doc.*k.pInt = ini.GetInt(k.section, k.key, k.nDefault);
            continue;
        }
        std::string& value = doc.*k.pString;
        value = ini.GetString(k.section, k.key, k.bInBase ? base + k.strDefault : k.strDefault);
        if (k.after == AfterRead::Normalize) NormalizeFolder(value);
        if (k.after == AfterRead::CreateFolders) CreateFolders(value);
    }
}

void WriteServerSettings(const CMorvalenDoc& doc, platform::CIniFile& ini) {
    for (const CSettingKey& k : kSettings)
        ini.SetString(k.section, k.key, k.pInt ? std::to_string(doc.*k.pInt) : doc.*k.pString);
}

bool IsServerSection(std::string_view name) {
    for (const CSettingKey& k : kSettings)
        if (platform::EqualNoCase(name, k.section)) return true;
    return false;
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
        ok = platform::PathExists(prefix) || platform::MakeDirectory(prefix);
    }
    return ok;
}

#include "core/Settings.h"

#include <cstring>

#include "core/MorvalenDoc.h"
#include "platform/Ascii.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace {

enum class AfterRead { Nothing, Normalize, CreateFolders };

// One key: an integer field (pInt) or a string field (pString); a string
// default marked bInBase is a folder below the base folder. meaning is the
// key's line in --help.
struct CSettingKey {
    const char* section;
    const char* key;
    int CMorvalenDoc::*pInt;
    std::string CMorvalenDoc::*pString;
    int nDefault;
    const char* strDefault;
    bool bInBase;
    AfterRead after;
    const char* meaning;
};

// In the order of reading and of writing. The two Address keys are ours: an
// empty one listens on every interface, as the server always did.
const CSettingKey kSettings[] = {
    {"WebSrv", "Port", &CMorvalenDoc::m_nWebPort, nullptr, kDefaultWebPort, nullptr, false,
     AfterRead::Nothing, "web port"},
    {"WebSrv", "Address", nullptr, &CMorvalenDoc::m_strWebAddress, 0, "", false, AfterRead::Nothing,
     "web address: IPv4 or localhost (empty: all)"},
    {"WebSrv", "Root", nullptr, &CMorvalenDoc::m_strWebRoot, 0, "public_html/", true,
     AfterRead::Normalize, "served files"},
    {"WebSrv", "System", nullptr, &CMorvalenDoc::m_strSystemDir, 0, "system_html/", true,
     AfterRead::Normalize, "error pages (400, 403, 404, 503.htm)"},
    {"WebSrv", "Log", nullptr, &CMorvalenDoc::m_strHttpLogDir, 0, "http_log/", true,
     AfterRead::CreateFolders, "access logs, one per start of the web service"},
    {"ChatSrv", "Port", &CMorvalenDoc::m_nChatPort, nullptr, kDefaultChatPort, nullptr, false,
     AfterRead::Nothing, "chat port"},
    {"ChatSrv", "Address", nullptr, &CMorvalenDoc::m_strChatAddress, 0, "", false,
     AfterRead::Nothing, "chat address: IPv4 or localhost (empty: all)"},
    {"ChatSrv", "Log", nullptr, &CMorvalenDoc::m_strChatLogDir, 0, "chat_log/", true,
     AfterRead::CreateFolders, "chat logs, one per channel and run"},
    {"General", "SrvName", nullptr, &CMorvalenDoc::m_strServerName, 0, "Morvalen", false,
     AfterRead::Nothing, "server name in answers and pages"},
    {"General", "GetHostName", &CMorvalenDoc::m_bGetHostName, nullptr, kDefaultGetHostName, nullptr,
     false, AfterRead::Nothing, "0 turns off the reverse lookup of every peer"},
};

}  // namespace

void ReadServerSettings(const platform::CIniFile& ini, const std::string& base, CMorvalenDoc& doc,
                        bool bCreateFolders) {
    for (const CSettingKey& k : kSettings) {
        if (k.pInt) {
            doc.*k.pInt = ini.GetInt(k.section, k.key, k.nDefault);
            continue;
        }
        std::string& value = doc.*k.pString;
        value = ini.GetString(k.section, k.key, k.bInBase ? base + k.strDefault : k.strDefault);
        if (k.after == AfterRead::Normalize) NormalizeFolder(value);
        if (k.after == AfterRead::CreateFolders) {
            if (bCreateFolders)
                CreateFolders(value);
            else if (!value.empty())
                NormalizeFolder(value);
        }
    }
}

void WriteServerSettings(const CMorvalenDoc& doc, platform::CIniFile& ini) {
    for (const CSettingKey& k : kSettings)
        ini.SetString(k.section, k.key, k.pInt ? std::to_string(doc.*k.pInt) : doc.*k.pString);
}

std::string DescribeServerSettings(const std::string& base) {
    std::string out;
    const char* section = "";
    for (const CSettingKey& k : kSettings) {
        if (strcmp(section, k.section) != 0) {
            section = k.section;
            out += std::string("  [") + section + "]\n";
        }
        std::string value =
            k.pInt ? std::to_string(k.nDefault) : (k.bInBase ? base : std::string()) + k.strDefault;
        std::string line = std::string("    ") + k.key + "=" + value;
        if (line.size() < 32)
            line.resize(32, ' ');
        else
            line += "\n" + std::string(32, ' ');
        out += line + "  " + k.meaning + "\n";
    }
    return out;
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

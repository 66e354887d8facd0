#include "core/Settings.h"

#include <cstring>

#include "core/MorvalenDoc.h"
#include "net/Limits.h"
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
    // A limit of the connections (net/Limits.h), written back only when it
    // differs from its default, so that files without limits stay as they were.
    int CServerLimits::*pLimit = nullptr;
    // A string key written back only when not empty (a key added later:
    // files that never set it stay as they were).
    bool bOnlyWhenSet = false;
};

constexpr CServerLimits kDefaultLimits{};

// In the order of reading and of writing. The two Address keys are ours: an
// empty one listens on every interface, as the server always did; so are the
// limits, each in the section of its service.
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
    {"WebSrv", "HostNames", nullptr, &CMorvalenDoc::m_strHostNames, 0, "", false,
     AfterRead::Nothing, "more names of this machine a browser may use for the chat door", nullptr,
     true},
    {"WebSrv", "TrustedProxy", nullptr, &CMorvalenDoc::m_strTrustedProxy, 0, "", false,
     AfterRead::Nothing,
     "proxies whose X-Forwarded-* headers hold: IPv4 or localhost, comma-separated (empty: none)",
     nullptr, true},
    {"WebSrv", "HeadTimeout", nullptr, nullptr, kDefaultLimits.nHeadTimeout, nullptr, false,
     AfterRead::Nothing, "seconds until a request head is complete (0: no bound)",
     &CServerLimits::nHeadTimeout},
    {"WebSrv", "SendTimeout", nullptr, nullptr, kDefaultLimits.nSendTimeout, nullptr, false,
     AfterRead::Nothing, "seconds an answer may go without its client taking a byte",
     &CServerLimits::nSendTimeout},
    {"WebSrv", "ArchiveWorkers", nullptr, nullptr, kDefaultLimits.nArchiveWorkers, nullptr, false,
     AfterRead::Nothing, "room-log archive threads (0: one per core, at most 8)",
     &CServerLimits::nArchiveWorkers},
    {"ChatSrv", "Port", &CMorvalenDoc::m_nChatPort, nullptr, kDefaultChatPort, nullptr, false,
     AfterRead::Nothing, "chat port"},
    {"ChatSrv", "Address", nullptr, &CMorvalenDoc::m_strChatAddress, 0, "", false,
     AfterRead::Nothing, "chat address: IPv4 or localhost (empty: all)"},
    {"ChatSrv", "Log", nullptr, &CMorvalenDoc::m_strChatLogDir, 0, "chat_log/", true,
     AfterRead::CreateFolders, "chat logs, one per channel and run"},
    {"ChatSrv", "LoginTimeout", nullptr, nullptr, kDefaultLimits.nLoginTimeout, nullptr, false,
     AfterRead::Nothing, "seconds a connection may stay without logging in",
     &CServerLimits::nLoginTimeout},
    {"ChatSrv", "SlowReader", nullptr, nullptr, kDefaultLimits.nSlowReader, nullptr, false,
     AfterRead::Nothing, "seconds a member may stay above 4 MiB unsent",
     &CServerLimits::nSlowReader},
    {"ChatSrv", "GuessLimit", nullptr, nullptr, kDefaultLimits.nGuessLimit, nullptr, false,
     AfterRead::Nothing, "wrong passwords per address in GuessWindow", &CServerLimits::nGuessLimit},
    {"ChatSrv", "GuessWindow", nullptr, nullptr, kDefaultLimits.nGuessWindow, nullptr, false,
     AfterRead::Nothing, "seconds from an address's first wrong password",
     &CServerLimits::nGuessWindow},
    {"General", "SrvName", nullptr, &CMorvalenDoc::m_strServerName, 0, "Morvalen", false,
     AfterRead::Nothing, "server name in answers and pages"},
    {"General", "GetHostName", &CMorvalenDoc::m_bGetHostName, nullptr, kDefaultGetHostName, nullptr,
     false, AfterRead::Nothing, "0 turns off the reverse lookup of every peer"},
    {"General", "OutputLimit", nullptr, nullptr, kDefaultLimits.nOutputLimit, nullptr, false,
     AfterRead::Nothing, "MiB of unsent output of all connections together",
     &CServerLimits::nOutputLimit},
    {"General", "InputLimit", nullptr, nullptr, kDefaultLimits.nInputLimit, nullptr, false,
     AfterRead::Nothing, "MiB of unfinished input of all connections together",
     &CServerLimits::nInputLimit},
    {"General", "PerAddress", nullptr, nullptr, kDefaultLimits.nPerAddress, nullptr, false,
     AfterRead::Nothing, "connections one address may hold in each service",
     &CServerLimits::nPerAddress},
};

}  // namespace

void ReadServerSettings(const platform::CIniFile& ini, const std::string& base, CMorvalenDoc& doc,
                        bool bCreateFolders) {
    for (const CSettingKey& k : kSettings) {
        if (k.pLimit) {
            int value = ini.GetInt(k.section, k.key, k.nDefault);
            Limits().*k.pLimit = value < 0 ? 0 : value;
            continue;
        }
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
    for (const CSettingKey& k : kSettings) {
        if (k.pLimit) {
            if (Limits().*k.pLimit != k.nDefault)
                ini.SetString(k.section, k.key, std::to_string(Limits().*k.pLimit));
            continue;
        }
        if (k.bOnlyWhenSet && k.pString && (doc.*k.pString).empty()) continue;
        ini.SetString(k.section, k.key, k.pInt ? std::to_string(doc.*k.pInt) : doc.*k.pString);
    }
}

std::string DescribeServerSettings(const std::string& base) {
    std::string out;
    const char* section = "";
    for (const CSettingKey& k : kSettings) {
        if (strcmp(section, k.section) != 0) {
            section = k.section;
            out += std::string("  [") + section + "]\n";
        }
        std::string value = k.pInt || k.pLimit ? std::to_string(k.nDefault)
                                               : (k.bInBase ? base : std::string()) + k.strDefault;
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

bool IsIntegerServerKey(std::string_view section, std::string_view key, bool& bPort) {
    for (const CSettingKey& k : kSettings) {
        if (!platform::EqualNoCase(section, k.section) || !platform::EqualNoCase(key, k.key))
            continue;
        bPort = platform::EqualNoCase(key, "Port");
        return k.pInt || k.pLimit;
    }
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

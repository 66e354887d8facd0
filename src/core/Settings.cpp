// Reading and writing the server's settings file.
#include <sys/stat.h>

#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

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

void CMorvalenDoc::LoadSettings() {
    platform::CIniFile ini;
    ini.Load(GetSettingsFile());
    const std::string base = GetBaseFolder();

    m_nWebPort = ini.GetInt("WebSrv", "Port", 80);
    m_strWebRoot = ini.GetString("WebSrv", "Root", base + "public_html/");
    NormalizeFolder(m_strWebRoot);
    m_strSystemDir = ini.GetString("WebSrv", "System", base + "system_html/");
    NormalizeFolder(m_strSystemDir);
    m_strHttpLogDir = ini.GetString("WebSrv", "Log", base + "http_log/");
    CreateFolders(m_strHttpLogDir);
    m_nChatPort = ini.GetInt("ChatSrv", "Port", 12000);
    m_strChatLogDir = ini.GetString("ChatSrv", "Log", base + "chat_log/");
    CreateFolders(m_strChatLogDir);
    m_strServerName = ini.GetString("General", "SrvName", "Morvalen");
    m_bGetHostName = ini.GetInt("General", "GetHostName", 1);

    m_pChatService->LoadChannels(ini);
}

void CMorvalenDoc::SaveSettings() {
    platform::CIniFile ini;
    ini.SetString("WebSrv", "Port", std::to_string(m_nWebPort));
    ini.SetString("WebSrv", "Root", m_strWebRoot);
    ini.SetString("WebSrv", "System", m_strSystemDir);
    ini.SetString("WebSrv", "Log", m_strHttpLogDir);
    ini.SetString("ChatSrv", "Port", std::to_string(m_nChatPort));
    ini.SetString("ChatSrv", "Log", m_strChatLogDir);
    ini.SetString("General", "SrvName", m_strServerName);
    ini.SetString("General", "GetHostName", std::to_string(m_bGetHostName));
    m_pChatService->SaveChannels(ini);
    ini.SaveAtomic(GetSettingsFile());
}

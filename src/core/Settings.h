// The server's own settings in the settings file. Each key is declared once,
// in the layer that reads it (platform/SettingValue.h): the keys below are
// core's own; net/NetSettings.h, chat/ChatSettings.h, web/WebSettings.h and a
// few beside their readers hold the others. The table in Settings.cpp lists
// them all in the file's order: reading (into one set of values), writing,
// --help and the test for the server's own sections go through it. The
// channel sections are the registry's (ChannelRegistry.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/SettingValue.h"

namespace platform {
class CIniFile;
}

namespace core {

inline const platform::CIntSetting g_webPort({.section = "WebSrv",
                                              .key = "Port",
                                              .nDefault = 80,
                                              .help = "web port",
                                              .rule = platform::IntRule::Port,
                                              .bRestartsService = true});
// An empty address listens on every interface, as the server always did.
inline const platform::CTextSetting g_webAddress(
    {.section = "WebSrv",
     .key = "Address",
     .strDefault = "",
     .help = "web address: IPv4 or localhost (empty: all)",
     .bRestartsService = true});
// The access-log folder, ending in '/' (or empty: the working folder); the
// web service opens its log when it starts.
inline const platform::CTextSetting g_httpLogDir(
    {.section = "WebSrv",
     .key = "Log",
     .strDefault = "http_log/",
     .help = "access logs, one per start of the web service",
     .folder = platform::FolderRule::Create,
     .bRestartsService = true});
inline const platform::CTextSetting g_chatAddress(
    {.section = "ChatSrv",
     .key = "Address",
     .strDefault = "",
     .help = "chat address: IPv4 or localhost (empty: all)",
     .bRestartsService = true});
inline const platform::CIntSetting g_perAddress({"General", "PerAddress", 64,
                                                 "connections one address may hold in each service",
                                                 platform::IntRule::Limit});

}  // namespace core

// Every server key of every layer, in the order of the file: the sections
// "WebSrv", "ChatSrv", "General", each key in its section's order.
const std::vector<const platform::CSetting*>& ServerSettings();
// Every key from ini in the table's order; a missing key gives its default
// (folders below base), folders are normalised or created as their values
// say (bCreateFolders false: only normalised, for a check that changes
// nothing). The result is put into force by the caller.
platform::CSettingValues ReadServerSettings(const platform::CIniFile& ini, const std::string& base,
                                            bool bCreateFolders = true);
// Every key with its default (folders below base) and meaning, one line each
// under its section's name: the settings part of --help.
std::string DescribeServerSettings(const std::string& base);
// Every key of values in the table's order, integers as decimal text.
void WriteServerSettings(const platform::CSettingValues& values, platform::CIniFile& ini);
// A section of the table, in any letter case; every other section is a channel.
bool IsServerSection(std::string_view name);
// The table's key of section (any letter case), or null.
const platform::CSetting* FindServerKey(std::string_view section, std::string_view key);

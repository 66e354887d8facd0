// The server's own settings in the settings file. Each key is a typed value
// declared once, in the layer that reads it (platform/SettingValue.h): the
// keys below are core's own; net/NetSettings.h, chat/ChatSettings.h and
// web/WebSettings.h hold the others. The table in Settings.cpp gathers them
// all: reading, writing, --help and the test for the server's own sections
// go through it. The channel sections are the registry's (ChannelRegistry.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/SettingValue.h"

namespace platform {
class CIniFile;
}

namespace core {

inline platform::CIntSetting g_webPort({.section = "WebSrv",
                                        .key = "Port",
                                        .nPlace = 10,
                                        .nDefault = 80,
                                        .help = "web port",
                                        .rule = platform::IntRule::Port,
                                        .bRestartsService = true});
// An empty address listens on every interface, as the server always did.
inline platform::CTextSetting g_webAddress({.section = "WebSrv",
                                            .key = "Address",
                                            .nPlace = 20,
                                            .strDefault = "",
                                            .help = "web address: IPv4 or localhost (empty: all)",
                                            .bRestartsService = true});
// The access-log folder, ending in '/' (or empty: the working folder); the
// web service opens its log when it starts.
inline platform::CTextSetting g_httpLogDir({.section = "WebSrv",
                                            .key = "Log",
                                            .nPlace = 50,
                                            .strDefault = "http_log/",
                                            .help = "access logs, one per start of the web service",
                                            .folder = platform::FolderRule::Create,
                                            .bRestartsService = true});
inline platform::CTextSetting g_chatAddress({.section = "ChatSrv",
                                             .key = "Address",
                                             .nPlace = 20,
                                             .strDefault = "",
                                             .help = "chat address: IPv4 or localhost (empty: all)",
                                             .bRestartsService = true});
inline platform::CIntSetting g_perAddress({"General", "PerAddress", 50, 64,
                                           "connections one address may hold in each service",
                                           platform::IntRule::Limit});

}  // namespace core

// Every server key of every layer, in the order of reading and writing: the
// sections "WebSrv", "ChatSrv", "General", each key at its place.
const std::vector<platform::CSetting*>& ServerSettings();
// Every key in the table's order; a missing key gives its default (folders
// below base), folders are normalised or created as their values say
// (bCreateFolders false: only normalised, for a check that changes nothing).
void ReadServerSettings(const platform::CIniFile& ini, const std::string& base,
                        bool bCreateFolders = true);
// Every key with its default (folders below base) and meaning, one line each
// under its section's name: the settings part of --help.
std::string DescribeServerSettings(const std::string& base);
// Every key in the table's order, integers as decimal text.
void WriteServerSettings(platform::CIniFile& ini);
// A section of the table, in any letter case; every other section is a channel.
bool IsServerSection(std::string_view name);
// Whether key of section (any letter case) is one of the table's integers;
// bPort says it is a port.
bool IsIntegerServerKey(std::string_view section, std::string_view key, bool& bPort);

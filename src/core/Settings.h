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

inline platform::CIntSetting g_webPort({"WebSrv", "Port", 10, 80, "web port",
                                        platform::IntRule::Port});
// An empty address listens on every interface, as the server always did.
inline platform::CTextSetting g_webAddress({"WebSrv", "Address", 20, "",
                                            "web address: IPv4 or localhost (empty: all)"});
// The access-log folder, ending in '/' (or empty: the working folder).
inline platform::CTextSetting g_httpLogDir({"WebSrv", "Log", 50, "http_log/",
                                            "access logs, one per start of the web service",
                                            platform::FolderRule::Create});
inline platform::CTextSetting g_chatAddress({"ChatSrv", "Address", 20, "",
                                             "chat address: IPv4 or localhost (empty: all)"});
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

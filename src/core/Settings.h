// The server's own settings in the settings file. One table in Settings.cpp
// names each key with its section, default and field of CMorvalenDoc;
// reading, writing and the test for the server's own sections all go
// through it. The channel sections are the registry's (ChannelRegistry.h).
#pragma once

#include <string>
#include <string_view>

class CMorvalenDoc;
namespace platform {
class CIniFile;
}

inline constexpr int kDefaultWebPort = 80;
inline constexpr int kDefaultChatPort = 12000;
inline constexpr int kDefaultGetHostName = 1;

// Every key in the table's order; a missing key gives its default (folders
// below base), folders are normalised or created as the table says
// (bCreateFolders false: only normalised, for a check that changes nothing).
void ReadServerSettings(const platform::CIniFile& ini, const std::string& base, CMorvalenDoc& doc,
                        bool bCreateFolders = true);
// Every key with its default (folders below base) and meaning, one line each
// under its section's name: the settings part of --help.
std::string DescribeServerSettings(const std::string& base);
// Every key in the table's order, integers as decimal text.
void WriteServerSettings(const CMorvalenDoc& doc, platform::CIniFile& ini);
// A section of the table, in any letter case; every other section is a channel.
bool IsServerSection(std::string_view name);
// Whether key of section (any letter case) is one of the table's integers;
// bPort says it is a port.
bool IsIntegerServerKey(std::string_view section, std::string_view key, bool& bPort);

// Removes every '/' at the end, then appends exactly one.
void NormalizeFolder(std::string& path);
// Normalises path and makes every folder of it that is missing; the result
// says whether the last one exists.
bool CreateFolders(std::string& path);

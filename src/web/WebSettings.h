// The settings keys the web service reads (platform/SettingValue.h says how a
// key is declared; the settings table in core reads and saves them with the
// rest). A time of 0 turns that bound off.
#pragma once

#include "platform/SettingValue.h"

namespace web {

// The served files and the error pages, each ending in '/'.
// The web service reads them when it starts.
inline const platform::CTextSetting g_webRoot({.section = "WebSrv",
                                               .key = "Root",
                                               .strDefault = "public_html/",
                                               .help = "served files",
                                               .folder = platform::FolderRule::Normalize,
                                               .bRestartsService = true});
inline const platform::CTextSetting g_systemDir({.section = "WebSrv",
                                                 .key = "System",
                                                 .strDefault = "system_html/",
                                                 .help = "error pages (400, 403, 404, 503.htm)",
                                                 .folder = platform::FolderRule::Normalize,
                                                 .bRestartsService = true});
// Names of this machine beyond its own, separated by commas or blanks.
inline const platform::CTextSetting g_hostNames(
    {.section = "WebSrv",
     .key = "HostNames",
     .strDefault = "",
     .help = "more names of this machine a browser may use for the chat door",
     .bOnlyWhenSet = true});
inline const platform::CIntSetting g_headTimeout(
    {"WebSrv", "HeadTimeout", 30, "seconds until a request head is complete (0: no bound)",
     platform::IntRule::Limit});
inline const platform::CIntSetting g_sendTimeout(
    {"WebSrv", "SendTimeout", 60, "seconds an answer may go without its client taking a byte",
     platform::IntRule::Limit});
// Room-log archive threads; 0: one per core (at most 8, LogArchive.cpp).
inline const platform::CIntSetting g_archiveWorkers(
    {"WebSrv", "ArchiveWorkers", 0, "room-log archive threads (0: one per core, at most 8)",
     platform::IntRule::Limit});
// 1: every answer, not only the chat page's and the door's, says nosniff
// and may be framed by pages of this site only.
inline const platform::CIntSetting g_securityHeaders(
    {"WebSrv", "SecurityHeaders", 0,
     "1: every answer says nosniff and may be framed only by this site's pages",
     platform::IntRule::Limit});
// The server's name in answers and pages (###SERVERNAME###).
inline const platform::CTextSetting g_serverName({"General", "SrvName", "Morvalen",
                                                  "server name in answers and pages"});

}  // namespace web

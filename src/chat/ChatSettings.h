// The settings keys the chat service reads (platform/SettingValue.h says how
// a key is declared; the settings table in core reads and saves them with the
// rest). The chat port is declared here, below the two layers that read it:
// the listener (core) and the pages' ###CHATPORT### (web).
#pragma once

#include "platform/SettingValue.h"

namespace chat {

inline const platform::CIntSetting g_chatPort({.section = "ChatSrv",
                                               .key = "Port",
                                               .nDefault = 12000,
                                               .help = "chat port",
                                               .rule = platform::IntRule::Port,
                                               .bRestartsService = true});
// The chat-log folder, ending in '/' (or empty: the working folder).
inline const platform::CTextSetting g_chatLogDir({"ChatSrv", "Log", "chat_log/",
                                                  "chat logs, one per channel and run",
                                                  platform::FolderRule::Create});
inline const platform::CIntSetting g_loginTimeout(
    {"ChatSrv", "LoginTimeout", 600, "seconds a connection may stay without logging in",
     platform::IntRule::Limit});
inline const platform::CIntSetting g_guessLimit({"ChatSrv", "GuessLimit", 10,
                                                 "wrong passwords per address in GuessWindow",
                                                 platform::IntRule::Limit});
inline const platform::CIntSetting g_guessWindow({"ChatSrv", "GuessWindow", 60,
                                                  "seconds from an address's first wrong password",
                                                  platform::IntRule::Limit});
// Off by default, as before the key existed: relays and bots that speak in
// bursts keep working after an upgrade; 20 suits a channel of people.
inline const platform::CIntSetting g_messageRate({"ChatSrv", "MessageRate", 0,
                                                  "messages per member in 10 seconds (0: no bound)",
                                                  platform::IntRule::Limit});

}  // namespace chat

// The settings keys the connection layer reads: the peer-name lookup and the
// bounds every connection shares (platform/SettingValue.h says how a key is
// declared; the settings table in core reads and saves them with the rest).
// A time or amount of 0 turns that bound off.
#pragma once

#include <cstddef>

#include "platform/SettingValue.h"

namespace net {

// Whether a peer's host name is looked up (anything but 0: on).
inline const platform::CIntSetting g_getHostName({"General", "GetHostName", 1,
                                                  "0 turns off the reverse lookup of every peer"});
inline const platform::CIntSetting g_outputLimit(
    {"General", "OutputLimit", 256, "MiB of unsent output of all connections together",
     platform::IntRule::Limit});
inline const platform::CIntSetting g_inputLimit(
    {"General", "InputLimit", 64, "MiB of unfinished input of all connections together",
     platform::IntRule::Limit});
// Seconds a chat member may stay above its queue bound (CConnection's slow
// reader).
inline const platform::CIntSetting g_slowReader({"ChatSrv", "SlowReader", 10,
                                                 "seconds a member may stay above 4 MiB unsent",
                                                 platform::IntRule::Limit});

// The proxies whose X-Forwarded-* headers count (net/Forwarded.h), parsed
// when the file is read.
inline const platform::CAddressListSetting g_trustedProxy(
    {.section = "WebSrv",
     .key = "TrustedProxy",
     .help = "proxies whose X-Forwarded-* headers hold: IPv4 or localhost, comma-separated "
             "(empty: none)"});

inline size_t OutputLimitBytes() {
    return g_outputLimit.Get() > 0 ? static_cast<size_t>(g_outputLimit.Get()) << 20 : 0;
}
inline size_t InputLimitBytes() {
    return g_inputLimit.Get() > 0 ? static_cast<size_t>(g_inputLimit.Get()) << 20 : 0;
}

}  // namespace net

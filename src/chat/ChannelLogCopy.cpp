// The channel's side of the room-log download.
#include "chat/Channel.h"

std::string CChannel::CopyLogForKey(const std::string&) { return ""; }

void CChannel::ReleaseLogCopy(const std::string&) {}

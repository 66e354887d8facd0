// The access log of the web service: one file per start of the service,
// named after the local time of the start, one line per answer. The lines
// themselves are composed by CHttpSocket::WriteAccessLog.
#pragma once

#include <string>
#include <string_view>

// Starts a new log file in folder (appending to one of the same name); a
// log that is already open stays. A file that cannot be made leaves no log.
void OpenAccessLog(const std::string& folder);
void CloseAccessLog();
bool IsAccessLogOpen();
// Hands one whole line to the file system in one write; failures are ignored.
void AppendAccessLog(std::string_view line);

// The access log of the web service: one file per start of the service,
// named after the local time of the start, one line per answer. The lines
// themselves are composed by CHttpSocket::WriteAccessLog.
#pragma once

#include <string>
#include <string_view>

// Starts a new log file in folder (appending to one of the same name),
// made at its first line so that an idle start leaves no empty file; a
// log that is already open stays. A file that cannot be made leaves no log.
void OpenAccessLog(const std::string& folder);
void CloseAccessLog();
bool IsAccessLogOpen();
// Gathers one whole line; the lines of a loop pass reach the file in one
// write, before the first answer of the pass is sent and at the latest when
// the pass ends. A failed write loses the lines and is told on stderr once
// until a write works again.
void AppendAccessLog(std::string_view line);
// Writes the gathered lines now (cheap when there are none).
void FlushAccessLog();

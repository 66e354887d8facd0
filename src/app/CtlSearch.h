// morvalenctl search: the server names the channel's log files, and the
// search runs here, in the operator's process, so it costs the server
// nothing. Output: one line per result, or JSON.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Checks the options; "" when they hold, else why not.
std::string CheckSearchOptions(const std::string& since, const std::string& limit, int& nSince,
                               size_t& nLimit);
// files: the server's reply, one path per line. Returns the exit status.
int PrintSearch(const std::string& files, const std::vector<std::string>& wordsUtf8, int nSince,
                size_t nLimit, bool bJson);

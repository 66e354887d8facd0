// The access log of the web service: one file per start of the service.
#pragma once

#include <string>

void OpenAccessLog(const std::string& folder);
void CloseAccessLog();

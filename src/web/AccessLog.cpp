#include "web/AccessLog.h"

void OpenAccessLog(const std::string&) {}
void CloseAccessLog() {}

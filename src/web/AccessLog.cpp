#include "web/AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "platform/EventLoop.h"
#include "platform/Files.h"

namespace {

int g_hLogFile = -1;
std::string g_strPath;     // of the open log
std::string g_strPending;  // lines of this pass, not yet written
platform::CWriteFailureNotice g_notice;

}  // namespace

void OpenAccessLog(const std::string& folder) {
    if (g_hLogFile >= 0) return;
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[32];
    strftime(name, sizeof name, "%y_%m%d_%H%M.txt", &local);
    std::string path = folder + name;
    g_strPath = path;
    // Appending: a stop and start (or SIGHUP) within the minute of the
    // name must not wipe what that minute logged.
    g_hLogFile = platform::OpenRetry(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void CloseAccessLog() {
    if (g_hLogFile < 0) return;
    FlushAccessLog();
    close(g_hLogFile);
    g_hLogFile = -1;
}

bool IsAccessLogOpen() { return g_hLogFile >= 0; }

void AppendAccessLog(std::string_view line) {
    if (g_hLogFile < 0) return;
    bool first = g_strPending.empty();
    g_strPending += line;
    // Lines whose answer is never sent are written when the pass ends.
    if (first) platform::CEventLoop::Instance().DeferInLoop(FlushAccessLog);
}

void FlushAccessLog() { g_notice.WritePending(g_hLogFile, g_strPath, g_strPending, 64 * 1024); }

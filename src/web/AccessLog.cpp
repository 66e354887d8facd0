#include "web/AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "platform/EventLoop.h"
#include "platform/Files.h"

namespace {

int g_hLogFile = -1;
// The log is open from the start of the service, but its file is made at
// its first line: a start that serves nothing leaves no empty file.
bool g_bOpen = false;
bool g_bTried = false;     // to make the file (once per open)
std::string g_strPath;     // of the open log
std::string g_strPending;  // lines of this pass, not yet written
platform::CWriteFailureNotice g_notice;

}  // namespace

void OpenAccessLog(const std::string& folder) {
    if (g_bOpen) return;
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[32];
    strftime(name, sizeof name, "%y_%m%d_%H%M.txt", &local);
    std::string path = folder + name;
    g_strPath = path;
    g_bOpen = true;
    g_bTried = false;
}

void CloseAccessLog() {
    if (!g_bOpen) return;
    FlushAccessLog();
    if (g_hLogFile >= 0) close(g_hLogFile);
    g_hLogFile = -1;
    g_bOpen = false;
}

bool IsAccessLogOpen() { return g_bOpen; }

void AppendAccessLog(std::string_view line) {
    if (!g_bOpen) return;
    bool first = g_strPending.empty();
    g_strPending += line;
    // Lines whose answer is never sent are written when the pass ends.
    if (first) platform::CEventLoop::Instance().DeferInLoop(FlushAccessLog);
}

void FlushAccessLog() {
    if (g_strPending.empty()) return;
    // Appending: a stop and start (or SIGHUP) within the minute of the
    // name must not wipe what that minute logged. A file that cannot be
    // made leaves no log until the next open.
    if (!g_bTried) {
        g_bTried = true;
        g_hLogFile =
            platform::OpenRetry(g_strPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    g_notice.WritePending(g_hLogFile, g_strPath, g_strPending, 64 * 1024);
}

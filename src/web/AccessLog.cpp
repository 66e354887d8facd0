#include "web/AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

int g_hLogFile = -1;

}  // namespace

void OpenAccessLog(const std::string& folder) {
    if (g_hLogFile >= 0) return;
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[32];
    strftime(name, sizeof name, "%y_%m%d_%H%M.txt", &local);
    std::string path = folder + name;
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    g_hLogFile = fd;
}

void CloseAccessLog() {
    if (g_hLogFile < 0) return;
    close(g_hLogFile);
    g_hLogFile = -1;
}

bool IsAccessLogOpen() { return g_hLogFile >= 0; }

void AppendAccessLog(std::string_view line) {
    if (g_hLogFile < 0) return;
    ssize_t n;
    do {
        n = write(g_hLogFile, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

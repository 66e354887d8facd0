/*
 * Holds the process's one set of limits and works out the archive worker count.
 */
#include "net/Limits.h"

#include <algorithm>
#include <thread>

int CServerLimits::ArchiveWorkers() const {
    int n = nArchiveWorkers > 0 ? nArchiveWorkers
                                : static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1.
    return std::clamp(n, 1, kMaxArchiveWorkers);
}

CServerLimits& Limits() {
    static CServerLimits s_limits;
    return s_limits;
}

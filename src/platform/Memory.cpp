#include "platform/Memory.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

namespace {
const char* g_message = "";

[[noreturn]] void OnOutOfMemory() {
    // Nothing here may allocate.
    static const char prefix[] = "Morvalen: ";
    ssize_t ignored = write(2, prefix, sizeof prefix - 1);
    ignored = write(2, g_message, strlen(g_message));
    ignored = write(2, "\n", 1);
    (void)ignored;
    std::abort();
}
}  // namespace

void InstallMemoryHandler(const char* message) {
    g_message = message;
    std::set_new_handler(OnOutOfMemory);
}

}  // namespace platform

// Allocation failure ends the process with the operator's message on stderr.
#pragma once

namespace platform {
// message must live for the whole process (a string literal).
void InstallMemoryHandler(const char* message);
}

// Allocation failure ends the process with the operator's message on stderr.
// Memory that a burst of connections or of archive workers leaves free is
// given back to the system once the server is idle: glibc keeps it
// otherwise (the top of a fragmented heap, one arena per finished thread).
#pragma once

namespace platform {
// message must live for the whole process (a string literal). Also limits
// malloc to one arena, so finished worker threads leave no arenas behind.
void InstallMemoryHandler(const char* message);

// Loop thread only: gives free memory back to the system once a second has
// passed without another ask (a busy server is not trimmed on every close).
void ReleaseFreeMemorySoon();
// Gives free memory back at once: for queues dropped at the output bound,
// whose room is asked for again right away by a busy server that would
// never have its quiet second.
void ReleaseFreeMemoryNow();
}

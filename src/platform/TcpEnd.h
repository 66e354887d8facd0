// Whether a TCP connection may be closed at once without its answer being
// lost: a close with unread input resets the connection, and so does input
// that reaches it later, while the answer may still wait in this kernel.
#pragma once

#include <cstdint>

namespace platform {

// True when nothing came that was not read (nBytesRead: every byte read from
// fd so far, modulo 2^32; the peer's end of stream may be unread) and the answer has
// left the kernel but for a tail shorter than a segment that the peer's
// window takes, which the close itself sends with its FIN. False when that
// cannot be told (not TCP, an error).
bool CloseLosesNothing(int fd, uint32_t nBytesRead);

}  // namespace platform

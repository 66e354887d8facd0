// The bound on the unsent output of all connections together (OutputLimit,
// net/NetSettings.h), and below the same for unfinished input (InputLimit). Each
// connection reports its queue size here as it changes; when a new text
// would take the total past the bound, the connections
// holding the most unsent bytes are dropped first, their queues freed at
// once and their close run when the loop pass ends (a chat member's channel
// then tells the others, as for any close). Loop thread only.
#pragma once

#include <cstddef>

class CConnection;

namespace net {

// A connection's entry in one budget: what it is counted with and its place
// in the budget's list, kept in the connection so that a change costs no
// lookup (a queue changes on every append and every send).
struct CBudgetSlot {
    size_t n = 0;
    size_t index = static_cast<size_t>(-1);  // none: holds nothing
};
struct CBudgetAccess;  // reaches a connection's slots

// Makes room for len more bytes on pConn. False when pConn itself was
// dropped to make it (the text is then not queued).
bool MakeOutputRoom(CConnection* pConn, size_t len);
// pConn's queue size changed (or the connection goes: pending 0).
void NoteOutput(CConnection* pConn, size_t nPending);
// Unsent bytes of all connections (tests, diagnostics).
size_t OutputTotal();

// The same bound for what connections hold of input they have not finished
// (InputLimit): a block's keys and values, a partial frame, a request head,
// counted in the memory they take. The largest holders are dropped first.
bool MakeInputRoom(CConnection* pConn, size_t len);
void NoteInput(CConnection* pConn, size_t nHeld);
size_t InputTotal();

}  // namespace net

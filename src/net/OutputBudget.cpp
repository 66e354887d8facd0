#include "net/OutputBudget.h"

#include <algorithm>
#include <vector>

#include "net/Connection.h"
#include "net/NetSettings.h"
#include "platform/Counters.h"
#include "platform/Memory.h"

namespace net {

struct CBudgetAccess {
    static CBudgetSlot& Output(CConnection* p) { return p->m_outputSlot; }
    static CBudgetSlot& Input(CConnection* p) { return p->m_inputSlot; }
};

namespace {

// What connections hold of one kind (unsent output, unfinished input) and
// their sum. Each holder's count and place are in its slot.
struct CBudget {
    explicit CBudget(CBudgetSlot& (*slot)(CConnection*)) : Slot(slot) {}
    CBudgetSlot& (*Slot)(CConnection*);
    size_t nTotal = 0;
    std::vector<CConnection*> holders;  // connections holding bytes, in no order
};

CBudget& Budget() {
    // Connections may outlive statics.
    static CBudget* s_pBudget = new CBudget(&CBudgetAccess::Output);
    return *s_pBudget;
}

CBudget& InputBudget() {
    static CBudget* s_pBudget = new CBudget(&CBudgetAccess::Input);
    return *s_pBudget;
}

constexpr size_t kUnlisted = static_cast<size_t>(-1);

void Note(CBudget& b, CConnection* pConn, size_t nPending) {
    CBudgetSlot& slot = b.Slot(pConn);
    b.nTotal = b.nTotal - slot.n + nPending;
    slot.n = nPending;
    if (nPending == 0) {
        if (slot.index == kUnlisted) return;
        CConnection* last = b.holders.back();
        b.holders[slot.index] = last;
        b.Slot(last).index = slot.index;
        b.holders.pop_back();
        slot.index = kUnlisted;
    } else if (slot.index == kUnlisted) {
        slot.index = b.holders.size();
        b.holders.push_back(pConn);
    }
}

// Makes room for len more bytes on pConn under limit: the largest holders
// are dropped first. False when pConn itself was dropped.
bool MakeRoom(CBudget& b, CConnection* pConn, size_t len, size_t limit, void (CConnection::*drop)(),
              platform::ERefusal cause) {
    if (!limit || b.nTotal + len <= limit) return true;

    // What each would hold with the new text; the largest go first, and of
    // two equal ones the one that has held its bytes longer.
    struct CHolder {
        CConnection* p;
        size_t n;
    };
    std::vector<CHolder> order;
    order.reserve(b.holders.size() + 1);
    bool bSelfListed = false;
    for (CConnection* p : b.holders) {
        size_t n = b.Slot(p).n;
        bool bSelf = p == pConn;
        bSelfListed |= bSelf;
        order.push_back({p, n + (bSelf ? len : 0)});
    }
    if (!bSelfListed) order.push_back({pConn, len});
    std::sort(order.begin(), order.end(), [pConn](const CHolder& a, const CHolder& c) {
        if (a.n != c.n) return a.n > c.n;
        return a.p != pConn && c.p == pConn;
    });

    size_t over = b.nTotal + len - limit;
    bool bSelfDropped = false;
    for (const CHolder& h : order) {
        if (over == 0) break;
        over -= std::min(over, h.n);
        bSelfDropped |= h.p == pConn;
        (h.p->*drop)();
        platform::CountRefusal(cause);
    }
    platform::ReleaseFreeMemoryNow();
    return !bSelfDropped;
}

}  // namespace

void NoteOutput(CConnection* pConn, size_t nPending) { Note(Budget(), pConn, nPending); }

bool MakeOutputRoom(CConnection* pConn, size_t len) {
    return MakeRoom(Budget(), pConn, len, net::OutputLimitBytes(), &CConnection::DropOutput,
                    platform::ERefusal::kOutputLimit);
}

size_t OutputTotal() { return Budget().nTotal; }

void NoteInput(CConnection* pConn, size_t nHeld) { Note(InputBudget(), pConn, nHeld); }

bool MakeInputRoom(CConnection* pConn, size_t len) {
    return MakeRoom(InputBudget(), pConn, len, net::InputLimitBytes(), &CConnection::DropInput,
                    platform::ERefusal::kInputLimit);
}

size_t InputTotal() { return InputBudget().nTotal; }

}  // namespace net

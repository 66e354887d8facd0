// Out of descriptors: the oldest connections that nobody would miss (not
// logged-in members, no answer under way) are closed to make room, so that
// members and answers in progress survive a flood of idle connections.
#include <algorithm>
#include <vector>

#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "net/Connection.h"
#include "web/FileCache.h"

namespace {

// Closed at a time: a flood fills the room again at once, and one walk over
// the connections is then paid for several accepts.
constexpr size_t kReclaimBatch = 8;

}  // namespace

int CMorvalenDoc::ReclaimIdleConnections() {
    // The kept descriptors of small files go first: they cost nobody
    // anything but a fresh open.
    web::CFileCache& cache = web::CFileCache::Instance();
    if (size_t nKept = cache.Size()) {
        cache.Clear();
        return static_cast<int>(nKept);
    }
    std::vector<CConnection*> idle;
    for (CConnection* p : m_pChatService->Connections())
        if (p->IsIdle()) idle.push_back(p);
    for (CConnection* p : m_pWebService->Connections())
        if (p->IsIdle()) idle.push_back(p);
    size_t n = std::min(idle.size(), kReclaimBatch);
    auto older = [](const CConnection* a, const CConnection* b) {
        return a->Serial() < b->Serial();
    };
    std::partial_sort(idle.begin(), idle.begin() + static_cast<long>(n), idle.end(), older);
    idle.resize(n);
    // Closing unregisters them; the references keep them until all are shut.
    for (CConnection* p : idle) p->AddRef();
    for (CConnection* p : idle) {
        p->SetLingerOnClose(false);  // nothing was answered
        p->End(CConnection::ECause::kReclaimed);
    }
    for (CConnection* p : idle) p->Release();
    return static_cast<int>(n);
}

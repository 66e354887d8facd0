/*
 * Charges an entry's heap cost to the connection's input bounds before storing it, so that a
 * refusal never leaves a half-made entry.
 */
#include "net/LineReader.h"

#include <algorithm>

namespace net {

bool CLineReader::StoreEntry(CConnection& conn, CEntries& map, std::string key, std::string value) {
    auto it = map.find(key);
    const bool bNew = it == map.end();
    const size_t nOld = bNew ? 0 : HeapCost(it->second);
    m_nEntryCost += bNew ? kEntryCost + HeapCost(key) + HeapCost(value) : HeapCost(value);
    if (!conn.NoteHeldInput()) return false;  // map may be gone: it is not touched
    // Until here a replaced value was counted beside its successor; now only the new one counts.
    m_nEntryCost -= std::min(m_nEntryCost, nOld);
    if (bNew)
        map.emplace(std::move(key), std::move(value));
    else
        it->second = std::move(value);
    return true;
}

}  // namespace net

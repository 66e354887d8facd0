#include "net/OutputBuffer.h"

#include "net/NetSettings.h"
#include "net/OutputBudget.h"

COutputBuffer::COutputBuffer(CConnection* pOwner, std::function<void()> onSlowReader)
    : m_pOwner(pOwner), m_onSlowReader(std::move(onSlowReader)), m_block(kInitialCapacity) {}

COutputBuffer::~COutputBuffer() { net::NoteOutput(m_pOwner, 0); }

void COutputBuffer::Report() {
    // What the queue takes from memory is its capacity, not only the unsent
    // part: the bound counts that.
    const size_t n = Pending();
    net::NoteOutput(m_pOwner, (n ? std::max(n, m_block.capacity()) : 0) + m_nHeld);
}

void COutputBuffer::Extend(size_t n) {
    if (m_nRead + n <= m_block.size()) return;
    const size_t pending = Pending();
    if (m_nRead == 0 || pending == 0) {
        if (pending == 0) {
            m_nRead = m_nWrite = 0;
            m_block.clear();  // nothing to keep: no copy of stale bytes
        }
        m_block.resize(n);
        return;
    }
    if (n <= m_block.capacity()) {
        // The room before the unsent bytes suffices: they move once.
        std::memmove(m_block.data(), m_block.data() + m_nRead, pending);
    } else {
        CByteBuffer grown;
        grown.reserve(std::max(n, m_block.capacity() + m_block.capacity() / 4));
        std::memcpy(grown.data(), m_block.data() + m_nRead, pending);
        grown.swap(m_block);
    }
    m_nRead = 0;
    m_nWrite = pending;
    m_block.resize(n);
}

bool COutputBuffer::Append(std::string_view bytes) {
    const size_t len = bytes.size();
    if (m_nBound && Pending() + len > m_nBound && !m_slowReader.Armed() &&
        net::g_slowReader.Get()) {
        m_slowReader.ArmAfter(std::chrono::seconds(net::g_slowReader.Get()));
    }
    // Room held for this text while it was made is not asked for twice.
    const size_t nHeld = std::min(len, m_nHeld);
    if (!net::MakeOutputRoom(m_pOwner, len - nHeld)) return false;
    m_nHeld -= nHeld;
    if (Pending() + len > Room()) Extend(Pending() + (len / 1024 + 1) * 1024);
    if (len) std::memcpy(m_block.data() + m_nWrite, bytes.data(), len);
    m_nWrite += len;
    Report();
    return true;
}

char* COutputBuffer::ReserveTail(size_t n) {
    if (Pending() + n > Room()) Extend(Pending() + n);
    return m_block.data() + m_nWrite;
}

void COutputBuffer::Commit(size_t n) {
    m_nHeld -= std::min(n, m_nHeld);
    m_nWrite += n;
    Report();
}

void COutputBuffer::Consume(size_t n) {
    if (n == 0) return;
    m_tTaken = Clock::now();
    m_nRead += n;
    const size_t pending = Pending();
    if (pending == 0) {
        CancelSlowReader();
        // The extent stays where the read index put it.
        m_block.resize(m_block.size() - m_nRead);
        m_nRead = m_nWrite = 0;
    } else {
        if (m_block.capacity() - pending > kShrinkAbove) {
            // Much of a big queue has gone: its pages go back too, so that
            // what the output bound counts is what the queue holds.
            CByteBuffer rest(pending);
            std::memcpy(rest.data(), m_block.data() + m_nRead, pending);
            rest.swap(m_block);
            m_nRead = 0;
            m_nWrite = pending;
        }
        if (pending <= m_nBound) CancelSlowReader();
    }
    Report();
}

bool COutputBuffer::Hold(size_t n) {
    if (n > m_nHeld && !net::MakeOutputRoom(m_pOwner, n - m_nHeld)) return false;
    m_nHeld = n;
    Report();
    return true;
}

void COutputBuffer::Release() {
    m_nRead = m_nWrite = m_nHeld = 0;
    CByteBuffer().swap(m_block);
    net::NoteOutput(m_pOwner, 0);
}

void COutputBuffer::Trim() {
    if (!Empty()) return;
    m_nRead = m_nWrite = 0;
    CByteBuffer().swap(m_block);
}

void COutputBuffer::OnSlowReader() {
    // Still above the bound after all this time: a peer that stopped
    // reading while others keep talking.
    if (Pending() > m_nBound && m_onSlowReader) m_onSlowReader();
}

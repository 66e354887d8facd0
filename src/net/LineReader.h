// Line framing for the protocols that speak in lines (the web request, the
// chat block): input cut into lines at LF (CR dropped anywhere), each
// non-empty line to the protocol's OnHeaderLine, each empty line to its
// OnBlockEnd; the keys and values of the block being read, stored under the
// connection's input bounds.
//
// Bounds: a line over kMaxLine bytes (unless the protocol answers it,
// OnLineTooLong), or a block over kMaxBlock bytes, closes the connection.
// What the reader holds is counted in the memory it takes (Held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "net/Connection.h"

namespace net {

class CLineReader {
public:
    // A block's keys and values.
    using CEntries = std::map<std::string, std::string>;

    static constexpr size_t kMaxLine = 65536;
    static constexpr size_t kMaxBlock = 1024 * 1024;
    // What a map entry of two short strings takes from the heap (the node
    // with its pair, and the allocator's own word, rounded as it rounds).
    static constexpr size_t kEntryCost = 112;
    // What a string's own buffer takes from the heap (0 while it is short
    // enough to live inside the string).
    static size_t HeapCost(const std::string& s) {
        return s.capacity() > 15 ? (s.capacity() + 1 + 8 + 15) & ~size_t(15) : 0;
    }

    // Cuts data into lines for proto (conn's protocol), which offers
    // OnHeaderLine(line), OnBlockEnd(unread) and OnLineTooLong() (true when it answered and marked
    // the end: the line is dropped and nothing after it is read; false: the connection closes at
    // once). Stops once the connection closes, finishes, shuts its receiving side or holds its
    // input.
    template <class P>
    void Consume(CConnection& conn, P& proto, const char* data, size_t len);

    // Stores key and value in map (one made of received input) under the
    // input bounds. False when the connection was closed or dropped instead
    // (nothing stored).
    bool StoreEntry(CConnection& conn, CEntries& map, std::string key, std::string value);
    // The keys and values of the block being read (cleared at its end).
    const CEntries& Header() const { return m_header; }
    bool StoreHeader(CConnection& conn, std::string key, std::string value) {
        return StoreEntry(conn, m_header, std::move(key), std::move(value));
    }
    // The block's entries made elsewhere (a frame's), or put aside and back.
    void SwapHeader(CEntries& other) { m_header.swap(other); }
    void ClearHeader() { m_header.clear(); }
    // The line buffer's memory goes back, not only its text.
    void FreeLineBuffer() { std::string().swap(m_strLine); }
    // What the unfinished line and the stored entries take.
    size_t Held() const { return m_nEntryCost + HeapCost(m_strLine); }
    // Frees every piece of unfinished input.
    void Release() {
        CEntries().swap(m_header);
        std::string().swap(m_strLine);
        m_nEntryCost = 0;
    }

private:
    std::string m_strLine;
    CEntries m_header;
    // What the stored entries of the block being read take (StoreEntry),
    // reset at its end; never past kMaxHeldInput for long.
    size_t m_nEntryCost = 0;
    uint32_t m_nBlockBytes = 0;  // at most kMaxBlock
};

template <class P>
void CLineReader::Consume(CConnection& conn, P& proto, const char* data, size_t len) {
    using EConnState = net::EConnState;
    // The protocol that owns these lines (proto, or the one holding it).
    const void* const pOwner = conn.Protocol();
    const char* end = data + len;
    while (data < end) {
        const char* lf = static_cast<const char*>(memchr(data, '\n', end - data));
        const char* stop = lf ? lf : end;
        for (const char* p = data; p < stop;) {
            const char* cr = static_cast<const char*>(memchr(p, '\r', stop - p));
            const char* runEnd = cr ? cr : stop;
            m_strLine.append(p, runEnd - p);
            p = cr ? cr + 1 : stop;
        }
        if (m_strLine.size() > kMaxLine) {
            FreeLineBuffer();
            if (!proto.OnLineTooLong()) conn.End(net::ECause::kBound);
            return;
        }
        if (!lf) return;  // the rest waits for the next notification
        data = lf + 1;
        if (conn.ConnState() == EConnState::kFinishing || conn.ConnState() == EConnState::kClosed)
            return;
        if (!m_strLine.empty()) {
            m_nBlockBytes += static_cast<uint32_t>(m_strLine.size() + 1);
            if (m_nBlockBytes > kMaxBlock) {
                conn.End(net::ECause::kBound);
                return;
            }
            proto.OnHeaderLine(m_strLine);
            // A long line's buffer is not kept for the short ones after it.
            if (m_strLine.capacity() > 4096)
                std::string().swap(m_strLine);
            else
                m_strLine.clear();
        } else {
            m_nBlockBytes = 0;
            // The received bytes after the empty line that are not cut into
            // lines yet: a protocol that hands over takes them along, and one
            // that holds its input from here on keeps them.
            proto.OnBlockEnd(std::string_view(data, end - data));
            m_header.clear();
            m_nEntryCost = 0;
        }
        // A held connection took what it needs of the rest (OnBlockEnd's unread), and
        // so did the protocol that took the connection over.
        if (conn.IsClosingOrDropped() || conn.IsReceiveShut() || conn.IsInputHeld() ||
            static_cast<const void*>(conn.Protocol()) != pOwner)
            return;
    }
}

}  // namespace net

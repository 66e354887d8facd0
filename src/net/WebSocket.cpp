/*
 * Handles the server's side of WebSocket: judging the upgrade request, writing the 101 answer,
 * parsing the client's frames and building frames to send. MakeSwitchingHead does not check the
 * key again, so CheckUpgrade comes first. After that CWebSocketReader::Read takes the raw bytes:
 * it collects a frame head, lets HeaderDone judge it, unmasks the payload and returns at the first
 * event with the caller's pointer moved past what it took, so the caller repeats until kMore. Text
 * is gathered into one bounded, UTF-8-checked message, while binary data is handed on in pieces. A
 * close frame or a failure ends the reader for good.
 */
#include "net/WebSocket.h"


#include <cstring>

#include "platform/Ascii.h"
#include "text/Base64.h"
#include "text/SHA1.h"

namespace ws {

namespace {

// Fixed by RFC 6455: it is hashed behind the client's key, so changing a character makes clients
// refuse the handshake.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The lookup is exact, so the map must hold lower-case names. A missing header and a blank one
// both come back empty; the view points into the map and lives no longer than its entry.
std::string_view Header(const std::map<std::string, std::string>& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : Trim(it->second);
}

// A comma-separated list of tokens ("keep-alive, Upgrade") holds the token.
bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        // For "keep-alive, Upgrade" the comma is at 10: the first round compares "keep-alive", the
        // second " Upgrade" after trimming. Without a comma substr takes the whole rest.
        size_t comma = list.find(',');
        if (platform::EqualNoCase(Trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The key must be Base64 of 16 bytes: 22 characters and "==".
bool IsValidKey(std::string_view key) {
    // Only the shape is checked; nothing decodes the key, because the accept key is hashed from
    // its text.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (size_t i = 0; i < 22; ++i)
        if (!IsBase64Char(key[i])) return false;
    return true;
}

// "host[:port]" with the port made explicit, lower-cased.
std::string Authority(std::string_view hostPort, std::string_view defaultPort) {
    // With default port 443, "Example.org" becomes "example.org:443" and "[::1]" becomes
    // "[::1]:443", since its last colon stands before the bracket. Both sides of the origin
    // comparison pass through here, so equal sites give equal strings.
    std::string out;
    for (char c : hostPort) out += platform::ToLowerAscii(c);
    size_t colon = out.rfind(':');
    size_t bracket = out.rfind(']');  // an IPv6 literal holds colons itself
    bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!hasPort) {
        out += ':';
        out += defaultPort;
    } else if (colon + 1 == out.size()) {
        out += defaultPort;  // "host:" means the default port
    }
    return out;
}

// The first entry of a list a proxy may have written ("https, http").
std::string_view FirstEntry(std::string_view list) { return Trim(list.substr(0, list.find(','))); }

// "http" or "https" with its default port, lower-cased; false for another.
bool KnownScheme(std::string_view text, std::string& scheme, std::string_view& defaultPort) {
    // On false both outputs stay as they were, which lets SiteOfRequest try one source after
    // another. The port views point at literals and so outlive the call.
    if (platform::EqualNoCase(text, "http")) {
        scheme = "http";
        defaultPort = "80";
    } else if (platform::EqualNoCase(text, "https")) {
        scheme = "https";
        defaultPort = "443";
    } else {
        return false;
    }
    return true;
}

bool IsPort(std::string_view text) {
    // At most five digits, so n cannot pass 99999 and the sum cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5) return false;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n >= 1 && n <= 65535;
}

// A browser names the page's site in Origin as scheme://host[:port]; out is
// it with the port made explicit. False for anything else ("null", file
// pages, extensions: no host to compare).
bool OriginSite(std::string_view origin, std::string& scheme, std::string& out) {
    size_t sep = origin.find("://");
    std::string_view defaultPort;
    if (sep == std::string_view::npos || !KnownScheme(origin.substr(0, sep), scheme, defaultPort))
        return false;
    std::string_view host = origin.substr(sep + 3);
    if (host.empty() || host.find('/') != std::string_view::npos) return false;
    out = scheme + "://" + Authority(host, defaultPort);
    return true;
}

}  // namespace

// Works out the site the client addressed, in the form OriginSite gives, and notes which header
// named the host. Forwarded headers count only with bForwarded, since otherwise any client could
// write them.
CSite SiteOfRequest(const std::map<std::string, std::string>& headers, bool bForwarded,
                    std::string_view originScheme) {
    CSite site;
    site.header = "Host";
    site.value = Header(headers, "host");
    if (bForwarded) {
        if (std::string_view host = FirstEntry(Header(headers, "x-forwarded-host")); !host.empty()) {
            site.header = "X-Forwarded-Host";
            site.value = host;
        }
    }
    std::string scheme;
    std::string_view defaultPort;
    // The scheme comes from the first source that names a known one: the forwarded protocol (with
    // bForwarded), then originScheme, then plain http. The short-circuit keeps a later source from
    // overwriting an earlier one.
    if ((!bForwarded ||
         !KnownScheme(FirstEntry(Header(headers, "x-forwarded-proto")), scheme, defaultPort)) &&
        !KnownScheme(originScheme, scheme, defaultPort))
        KnownScheme("http", scheme, defaultPort);
    if (bForwarded) {
        std::string_view port = FirstEntry(Header(headers, "x-forwarded-port"));
        // This replaces just the default: with forwarded port 8443, "example.org" becomes
        // "example.org:8443", but "example.org:9000" keeps its own port.
        if (IsPort(port)) defaultPort = port;
    }
    // Without a host the text stays empty, which IsSameOrigin takes as no match.
    if (!site.value.empty()) site.text = scheme + "://" + Authority(site.value, defaultPort);
    return site;
}

namespace {

// Another site's page must not chat in the name of whoever opened it.
// Clients that are not browsers send no Origin and are let through.
bool IsSameOrigin(std::string_view origin, const std::map<std::string, std::string>& headers,
                  bool bForwarded) {
    std::string scheme, site;
    if (!OriginSite(origin, scheme, site)) return false;
    // The origin's own scheme is the fallback: when no forwarded protocol is given, the schemes
    // agree and host and port decide. An http origin then compares with port 80, an https one with
    // 443.
    CSite expected = SiteOfRequest(headers, bForwarded, scheme);
    return !expected.text.empty() && site == expected.text;
}

bool IsValidCloseCode(unsigned code) {
    // The gaps are codes that may not appear in a frame, such as 1005 and 1006, which stand for a
    // missing status and a lost connection, and ranges not open to applications.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

// The order decides the answer: a request that does not ask for websocket is an ordinary one
// (kNone), and a foreign page is reported as such even when its key or version is bad too. A
// missing version is kBad, while another version gets its own result.
EUpgrade CheckUpgrade(const std::map<std::string, std::string>& headers, bool bForwarded) {
    if (!HasToken(Header(headers, "upgrade"), "websocket")) return EUpgrade::kNone;
    std::string_view origin = Header(headers, "origin");
    if (!origin.empty() && !IsSameOrigin(origin, headers, bForwarded))
        return EUpgrade::kForeign;
    if (!HasToken(Header(headers, "connection"), "upgrade")) return EUpgrade::kBad;
    if (!IsValidKey(Header(headers, "sec-websocket-key"))) return EUpgrade::kBad;
    std::string_view version = Header(headers, "sec-websocket-version");
    if (version.empty()) return EUpgrade::kBad;
    if (version != "13") return EUpgrade::kVersion;
    return EUpgrade::kAccept;
}

std::string MakeAcceptKey(std::string_view key) {
    CSHA1 sha1;
    sha1.Update(key);
    // The size less one leaves out the terminating zero, which would change the hash.
    sha1.Update(std::string_view(kGuid, sizeof kGuid - 1));
    uint8_t digest[CSHA1::kDigestSize];
    sha1.Final(digest);
    char text[128];  // CBase64::GetEncodedSize(20) with its margin
    // For a 20-byte digest this is 22 / 3 * 4 + 50 = 78, so 128 suffices.
    static_assert(sizeof text >= (CSHA1::kDigestSize + 2) / 3 * 4 + 50);
    int n = CBase64::Encode(digest, sizeof digest, text);
    return std::string(text, static_cast<size_t>(n));
}

std::string MakeSwitchingHead(std::string_view key) {
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    // CheckUpgrade judged the trimmed key, so the same trimmed text must be hashed here.
    head += MakeAcceptKey(Trim(key));
    head += "\r\n\r\n";
    return head;
}

// ---- UTF-8 ------------------------------------------------------------------

bool CUtf8Check::Feed(const unsigned char* p, size_t n) {
    // The state outlives the call, so a character may be split between reads or frames: after E2
    // 82 one byte is still owed, and AC in the next call completes it. Only invalid bytes give
    // false; an unfinished end is left to AtBoundary.
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = p[i];
        if (m_nNeed) {
            if (b < m_nLow || b > m_nHigh) return false;
            --m_nNeed;
            // Only the first continuation byte has a narrowed range. It must be widened again
            // here, because the next lead byte sets at most one of the two limits.
            m_nLow = 0x80;
            m_nHigh = 0xBF;
            continue;
        }
        if (b < 0x80) continue;
        if (b >= 0xC2 && b <= 0xDF) {
            m_nNeed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            m_nNeed = 2;
            if (b == 0xE0) m_nLow = 0xA0;   // overlong
            if (b == 0xED) m_nHigh = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            m_nNeed = 3;
            if (b == 0xF0) m_nLow = 0x90;   // overlong
            if (b == 0xF4) m_nHigh = 0x8F;  // past U+10FFFF
        } else {
            return false;  // continuation without a lead, C0, C1, F5-FF
        }
    }
    return true;
}

bool IsUtf8(std::string_view text) {
    CUtf8Check check;
    // Feed alone would accept a text that stops inside a character.
    return check.Feed(reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
           check.AtBoundary();
}

// ---- Reader -------------------------------------------------------------------

std::string_view CWebSocketReader::CloseReason() const {
    // Without a status the control buffer is empty and substr(2) would throw. Otherwise its first
    // two bytes are the code; the view lasts as long as that buffer is unchanged.
    if (m_nCloseCode == kCloseNoStatus) return {};
    return std::string_view(m_strControl).substr(2);
}

void CWebSocketReader::Shrink() {
    // clear() would keep the capacity, so the block goes by a swap with an empty string, and the
    // text in it goes too.
    if (m_strMessage.capacity() > 4096) std::string().swap(m_strMessage);
}

CWebSocketReader::EEvent CWebSocketReader::Fail(uint16_t code) {
    m_nFailCode = code;
    m_state = kFinished;
    m_final = kFail;
    return kFail;
}

CWebSocketReader::EEvent CWebSocketReader::Read(const char*& data, const char* end) {
    // After a close or a failure the same event is repeated and no input is taken.
    if (m_state == kFinished) return m_final;
    // The message returned with kText must stay readable until the caller comes back, so it is
    // emptied at the next Read.
    if (m_bMessageReady) {
        m_strMessage.clear();
        m_bMessageReady = false;
    }
    while (data < end) {
        if (m_state == kHead) {
            // A head may arrive in fragments, so it is gathered in m_head across calls: first two
            // bytes, then the rest once HeaderDone knows the length.
            size_t take = m_nHeadWant - m_nHeadHave;
            if (take > static_cast<size_t>(end - data)) take = static_cast<size_t>(end - data);
            memcpy(m_head + m_nHeadHave, data, take);
            data += take;
            m_nHeadHave += take;
            if (m_nHeadHave < m_nHeadWant) return kMore;
            EEvent e = HeaderDone();
            if (e != kMore) return e;
            continue;
        }
        // kPayload: unmask straight into the message or the control buffer.
        size_t take = static_cast<size_t>(end - data);
        // At least one byte is left here, as empty frames are finished in HeaderDone; each round
        // thus makes progress.
        if (take > m_nPayloadLeft) take = static_cast<size_t>(m_nPayloadLeft);
        bool bControl = m_nOpcode >= kOpClose;
        if (m_bBinary && !bControl) return BinaryPiece(data, take);
        // Control frames may come between the fragments of a message, so they have a buffer of
        // their own and leave the partial text alone.
        std::string& dst = bControl ? m_strControl : m_strMessage;
        size_t from = dst.size();
        dst.resize(from + take);
        char* out = dst.data() + from;
        // The mask position runs on across reads: if the last one ended after 5 bytes, the next
        // byte uses m_mask[1].
        for (size_t i = 0; i < take; ++i)
            out[i] = static_cast<char>(data[i] ^ m_mask[(m_nMaskPos + i) & 3]);
        m_nMaskPos += take;
        m_nPayloadLeft -= take;
        data += take;
        // Only the new bytes are checked, so bad text fails at once, without waiting for the
        // message to end.
        if (!bControl && !m_utf8.Feed(reinterpret_cast<const unsigned char*>(out), take))
            return Fail(kCloseBadData);
        if (m_nPayloadLeft == 0) {
            EEvent e = FrameDone();
            if (e != kMore) return e;
        }
    }
    return kMore;
}

CWebSocketReader::EEvent CWebSocketReader::HeaderDone() {
    const uint8_t* h = m_head;
    // Runs twice per frame. The first pass sees exactly two bytes; the second has at least six, as
    // the mask is required, so the count tells them apart.
    if (m_nHeadHave == 2) {
        m_bFin = (h[0] & 0x80) != 0;
        m_nOpcode = h[0] & 0x0F;
        unsigned len7 = h[1] & 0x7F;
        if (h[0] & 0x70) return Fail(kCloseProtocol);     // no extension was agreed
        if (!(h[1] & 0x80)) return Fail(kCloseProtocol);  // clients must mask
        switch (m_nOpcode) {
            case kOpText:
                if (m_bInMessage) return Fail(kCloseProtocol);
                m_nMessageFrames = 1;
                // Continuation and control frames leave this flag alone, so it holds for the whole
                // message.
                m_bBinary = false;
                break;
            case kOpContinuation:
                if (!m_bInMessage) return Fail(kCloseProtocol);
                // Empty fragments add nothing to the message size, so the size bound would not
                // stop an endless run of them; this count does.
                if (++m_nMessageFrames > kMaxMessageFrames) return Fail(kClosePolicy);
                break;
            case kOpBinary:
                if (!m_bBinaryOk) return Fail(kCloseUnsupported);
                if (m_bInMessage) return Fail(kCloseProtocol);
                m_nMessageFrames = 1;
                m_bBinary = true;
                break;
            case kOpClose:
            case kOpPing:
            case kOpPong:
                if (!m_bFin || len7 > kMaxControl) return Fail(kCloseProtocol);
                break;
            default:
                return Fail(kCloseProtocol);
        }
        // The full head is 6 bytes for a short length, 8 for the 16-bit form (126) and 14 for the
        // 64-bit form (127). m_nHeadHave stays at 2, so the rest is gathered behind the first two
        // bytes.
        m_nHeadWant = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        return kMore;
    }
    unsigned len7 = h[1] & 0x7F;
    uint64_t len = len7;
    const uint8_t* p = h + 2;
    if (len7 == 126) {
        // High byte first: 01 00 gives 256.
        len = uint64_t(p[0]) << 8 | p[1];
        p += 2;
    } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[i];
        p += 8;
        if (len >> 63) return Fail(kCloseProtocol);  // the top bit must be 0
    }
    memcpy(m_mask, p, 4);
    // The next head starts afresh, and the mask is counted from the first payload byte of each
    // frame.
    m_nHeadHave = 0;
    m_nHeadWant = 2;
    m_nMaskPos = 0;
    m_nPayloadLeft = len;
    if (m_nOpcode >= kOpClose) {
        m_strControl.clear();
    } else if (m_bBinary) {
        // Streamed: the owner bounds the bytes it takes.
        m_state = kPayload;
        // Read reaches its payload step only with a byte in hand, so an empty frame must end here.
        // It gives no kBinary event.
        if (len == 0) BinaryFrameDone();
        return kMore;
    } else if (len > kMaxMessage - m_strMessage.size()) {
        // Refused from the announced length, before any of it is stored. Each text frame passes
        // this test, so the message stays within the limit and the subtraction cannot wrap, as
        // adding a huge len could.
        return Fail(kCloseTooBig);
    }
    m_state = kPayload;
    // An empty ping or final text frame must be reported now, not when the next byte happens to
    // arrive.
    if (len == 0) return FrameDone();
    return kMore;
}

CWebSocketReader::EEvent CWebSocketReader::BinaryPiece(const char*& data, size_t take) {
    // One piece at a time from a buffer shared by every reader of the
    // thread: a piece is used before the next Read, so a member sharing a
    // file holds no buffer of its own.
    static thread_local std::string s_scratch;
    if (take > kMaxPiece) take = kMaxPiece;
    // Grown to full size the first time, so later pieces on this thread allocate nothing.
    if (s_scratch.size() < take) s_scratch.resize(kMaxPiece);
    char* out = s_scratch.data();
    for (size_t i = 0; i < take; ++i)
        out[i] = static_cast<char>(data[i] ^ m_mask[(m_nMaskPos + i) & 3]);
    m_nMaskPos += take;
    m_nPayloadLeft -= take;
    data += take;
    m_piece = std::string_view(out, take);
    // The frame is closed before its last piece is returned, so the reader already expects a new
    // head when the owner sees that piece.
    if (m_nPayloadLeft == 0) BinaryFrameDone();
    return kBinary;
}

void CWebSocketReader::BinaryFrameDone() {
    m_state = kHead;
    m_bInMessage = !m_bFin;
}

CWebSocketReader::EEvent CWebSocketReader::FrameDone() {
    // A control frame has overwritten m_bFin and m_nOpcode, but the returns below leave
    // m_bInMessage as it was, so an interrupted message goes on with its next fragment.
    m_state = kHead;
    switch (m_nOpcode) {
        case kOpPing:
            return kPing;
        case kOpPong:
            return kPong;
        case kOpClose: {
            if (m_strControl.empty()) {
                m_nCloseCode = kCloseNoStatus;
            } else {
                // A single byte is half a code. Two bytes such as 03 E8 give 1000, and whatever
                // follows is the reason.
                if (m_strControl.size() < 2) return Fail(kCloseProtocol);
                unsigned code = static_cast<unsigned char>(m_strControl[0]) << 8 |
                                static_cast<unsigned char>(m_strControl[1]);
                if (!IsValidCloseCode(code)) return Fail(kCloseProtocol);
                if (!IsUtf8(std::string_view(m_strControl).substr(2))) return Fail(kCloseBadData);
                m_nCloseCode = static_cast<uint16_t>(code);
            }
            m_state = kFinished;
            m_final = kClose;
            return kClose;
        }
        default:
            break;
    }
    // UTF-8 completeness is not asked for here: a character may continue in the next fragment, so
    // only the end of the message is tested.
    if (!m_bFin) {
        m_bInMessage = true;
        return kMore;
    }
    m_bInMessage = false;
    if (!m_utf8.AtBoundary()) {
        return Fail(kCloseBadData);
    }
    m_bMessageReady = true;
    return kText;
}

// ---- Writer -------------------------------------------------------------------

void AppendFrame(std::string& out, EOpcode opcode, std::string_view payload) {
    // The first byte marks a complete frame. The length byte goes out without the mask bit, since
    // a server's frames are unmasked. A payload of 300 bytes gets 126, 01, 2C; from 65536 on the
    // length takes eight bytes, high byte first.
    uint64_t len = payload.size();
    out += static_cast<char>(0x80 | opcode);
    if (len < 126) {
        out += static_cast<char>(len);
    } else if (len <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((len >> shift) & 0xFF);
    }
    out.append(payload);
}

std::string MakeCloseFrame(uint16_t code, std::string_view reason) {
    std::string out;
    // "No status" is expressed by an empty body; the code for it may not be sent.
    if (code == 0 || code == kCloseNoStatus) {
        AppendFrame(out, kOpClose, {});
        return out;
    }
    if (reason.size() > kMaxControl - 2) {
        // Two bytes of the limit go to the code. With a limit of 125 the cut starts at 123; if a
        // three-byte character begins at 122, it steps back to 122 and drops that character whole,
        // so the reason stays valid UTF-8.
        size_t cut = kMaxControl - 2;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
        reason = reason.substr(0, cut);
    }
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason);
    AppendFrame(out, kOpClose, payload);
    return out;
}

}  // namespace ws

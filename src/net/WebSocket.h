// The server side of RFC 6455 as a pure unit, without socket or loop: the
// upgrade check of a request head with its accept key, an incremental reader
// of client frames and the writer of server frames. A connection class owns
// one CWebSocketReader per connection and feeds it whatever recv() returned.
//
// Only what the chat door needs: text messages, ping/pong and the close
// handshake; no extensions, no subprotocols. Binary messages are refused
// (1003), as the door carries chat blocks, which are text, unless the owner
// accepts them for a while (a file being shared): then their bytes are
// handed out piece by piece as they arrive, never gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ws {

// Close codes the reader fails with, and the ones a peer may send.
enum : uint16_t {
    kCloseNormal = 1000,
    kCloseGoingAway = 1001,
    kCloseProtocol = 1002,
    kCloseUnsupported = 1003,
    kCloseNoStatus = 1005,  // never on the wire: a close frame without a code
    kCloseBadData = 1007,
    kClosePolicy = 1008,
    kCloseTooBig = 1009,
};

enum EOpcode : uint8_t {
    kOpContinuation = 0x0,
    kOpText = 0x1,
    kOpBinary = 0x2,
    kOpClose = 0x8,
    kOpPing = 0x9,
    kOpPong = 0xA,
};

// ---- Handshake ------------------------------------------------------------

// What a request head asks for. headers: lower-cased names, values without
// leading blanks (as the web service stores them); trailing blanks are
// ignored here.
enum class EUpgrade {
    kNone,     // no "Upgrade: websocket": an ordinary request
    kAccept,   // answer 101 with MakeSwitchingHead
    kBad,      // asks for an upgrade but is malformed: 400
    kVersion,  // a version other than 13: 426 with "Sec-WebSocket-Version: 13"
    kForeign,  // Origin names another site than the request's: 403
};
// bForwarded: the peer is a trusted proxy (net/Forwarded.h), so the site is
// the one it states (SiteOfRequest).
EUpgrade CheckUpgrade(const std::map<std::string, std::string>& headers, bool bForwarded = false);

// The site a page must come from to open the door, as "scheme://host:port"
// in lower case (text; empty without a host). The host is Host or, from a
// trusted proxy, X-Forwarded-Host (header and value say which was used, for
// the refusal's log line). The scheme is X-Forwarded-Proto from a proxy,
// else the Origin's own (a plain Host names none). The port is the host's
// own, else X-Forwarded-Port from a proxy, else the scheme's default.
struct CSite {
    std::string_view header;
    std::string_view value;
    std::string text;
};
CSite SiteOfRequest(const std::map<std::string, std::string>& headers, bool bForwarded,
                    std::string_view originScheme);

// Base64 of SHA-1 over the client's key and the protocol's fixed GUID.
std::string MakeAcceptKey(std::string_view key);

// The whole 101 head (status line to empty line) for the request's key.
// HTTP/1.1: the upgrade mechanism does not exist in 1.0, and browsers
// refuse a 101 that claims it.
std::string MakeSwitchingHead(std::string_view key);

// ---- Frames ---------------------------------------------------------------

// The longest message the reader assembles, fragments joined: the chat
// block bound. Control frames carry at most 125 bytes.
constexpr size_t kMaxMessage = 1024 * 1024;
constexpr size_t kMaxControl = 125;
// The most frames one message may take, fragments counted whether they
// carry bytes or not: a message that never ends in empty continuations
// costs its peer nothing and us a frame's work each time (1008 past it).
constexpr size_t kMaxMessageFrames = 1024;

// A UTF-8 checker that carries its state from one piece to the next, so
// that text split anywhere (fragments, reads) fails at its first bad byte.
// Refuses overlong forms, surrogates and code points past U+10FFFF.
class CUtf8Check {
public:
    // False at the first byte that cannot continue valid UTF-8.
    bool Feed(const unsigned char* p, size_t n);
    // No character left open.
    bool AtBoundary() const { return m_nNeed == 0; }

private:
    uint8_t m_nNeed = 0;                    // continuation bytes still to come
    uint8_t m_nLow = 0x80, m_nHigh = 0xBF;  // range of the next byte
};

bool IsUtf8(std::string_view text);

class CWebSocketReader {
public:
    enum EEvent {
        kMore,    // everything given was consumed; nothing complete yet
        kText,    // Message() holds one whole text message, valid UTF-8
        kPing,    // Control() holds the payload to echo in a pong
        kPong,    // Control() holds the payload
        kClose,   // CloseCode() (kCloseNoStatus without one), CloseReason()
        kFail,    // FailCode(): send a close frame with it, then drop the link
        kBinary,  // Piece() holds the next bytes of a binary message
    };

    // Binary messages are taken (kBinary) or refused with 1003 at their
    // first frame header; a message already begun goes on either way.
    void AcceptBinary(bool bAccept) { m_bBinaryOk = bAccept; }

    // Consumes bytes from data (advancing it) up to the end of the next
    // event and returns the event; kMore once data reaches end. After kClose
    // or kFail it consumes nothing more and repeats that event.
    EEvent Read(const char*& data, const char* end);

    // Valid until the next Read.
    const std::string& Message() const { return m_strMessage; }
    const std::string& Control() const { return m_strControl; }
    std::string_view Piece() const { return m_piece; }
    uint16_t CloseCode() const { return m_nCloseCode; }
    std::string_view CloseReason() const;
    uint16_t FailCode() const { return m_nFailCode; }

    // Bytes held between calls (for the memory of idle members).
    size_t Capacity() const { return m_strMessage.capacity() + m_strControl.capacity(); }
    // Gives back a message buffer that grew for one large message.
    void Shrink();

private:
    EEvent Fail(uint16_t code);
    // kMore when the frame goes on (or was a fragment), else its event.
    EEvent HeaderDone();
    EEvent FrameDone();
    EEvent BinaryPiece(const char*& data, size_t take);
    void BinaryFrameDone();
    static constexpr size_t kMaxPiece = 64 * 1024;

    enum EState { kHead, kPayload, kFinished };
    EState m_state = kHead;
    uint8_t m_head[14];      // the frame header as it arrives
    size_t m_nHeadHave = 0;  // bytes of m_head read
    size_t m_nHeadWant = 2;  // bytes m_head needs in all
    bool m_bFin = false;
    uint8_t m_nOpcode = 0;
    uint8_t m_mask[4] = {};
    uint64_t m_nPayloadLeft = 0;
    size_t m_nMaskPos = 0;      // position in the payload, for the mask key
    bool m_bInMessage = false;  // a fragmented message is open
    bool m_bBinaryOk = false;
    bool m_bBinary = false;  // the open message (or frame) is binary
    std::string_view m_piece;
    size_t m_nMessageFrames = 0;  // frames of the open message so far
    CUtf8Check m_utf8;
    std::string m_strMessage;
    std::string m_strControl;
    bool m_bMessageReady = false;  // m_strMessage was handed out: clear first
    uint16_t m_nCloseCode = kCloseNoStatus;
    uint16_t m_nFailCode = 0;
    EEvent m_final = kMore;  // kClose or kFail once reached
};

// Appends one server frame (final, unmasked) with the payload.
void AppendFrame(std::string& out, EOpcode opcode, std::string_view payload);
// A close frame with the code and a reason (cut to fit 125 bytes); code 0
// or kCloseNoStatus gives a close frame without a payload.
std::string MakeCloseFrame(uint16_t code, std::string_view reason = {});

}  // namespace ws

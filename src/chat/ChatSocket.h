// A chat member, the session of a chat connection: turns each received
// block into a key/value map (every value converted to Shift_JIS and
// stripped of the client's two lead bytes) and dispatches it through the
// command table (ChatCommands.cpp). It is no protocol itself: a TCP
// connection's protocol (CChatLineProtocol) and a door's (CDoorSocket, the
// WebSocket edge) each hold one, and the member's blocks go out through the
// sink its edge named.
//
// References are its connection's: the chat service holds one while the
// connection is registered, the channel one more while it is a member.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "chat/ChatHost.h"
#include "net/LineReader.h"
#include "net/Protocol.h"
#include "platform/Deadline.h"

class CChannel;

class CChatSocket : public net::CConnectionCalls {
public:
    using CEntries = net::CLineReader::CEntries;
    static constexpr size_t kMaxLine = net::CLineReader::kMaxLine;
    static constexpr size_t kEntryCost = net::CLineReader::kEntryCost;
    static size_t HeapCost(const std::string& s) { return net::CLineReader::HeapCost(s); }

    // Unsent output of any kind past which a request with a long answer (a
    // LOGIN with its history, the door's list) closes the connection
    // instead: a peer that asks faster than it reads.
    static constexpr size_t kMaxAskAhead = 256 * 1024;
    // Unsent output past which a member that stopped reading is dropped.
    static constexpr size_t kMaxChatPending = 4 * 1024 * 1024;
    // Longest member name in bytes; a longer one is refused like a taken
    // name (a few long names would make every member list megabytes).
    static constexpr size_t kMaxUserName = 128;

    // Where the member's blocks go: the TCP connection's queue as they are,
    // or the door's text frames. Also what the command table asks of it.
    enum class ETransport : unsigned char { kTcp, kDoor };

    // conn's document is the chat's host (IChatHost), or null in tests.
    explicit CChatSocket(CConnection& conn, ETransport transport = ETransport::kTcp);
    // The member a chat connection speaks for (every connection of the chat
    // service has one, held by its protocol).
    static CChatSocket* Of(const CConnection* pConn);
    ~CChatSocket();

    // Lines in; each block is dispatched at its empty line.
    void OnInput(const char* data, size_t len);
    // The framing driven without a socket (tests, fuzzing).
    void ConsumeInput(const char* data, size_t len) { OnInput(data, len); }
    int OnSendEmpty();
    // The chat-log lines of this pass are in their files before its first
    // byte of chat leaves.
    bool OnWritable();
    size_t HeldInput() const { return m_lines.Held(); }
    void ReleaseHeldInput() { m_lines.Release(); }

    // The line reader's (net/LineReader.h).
    void OnHeaderLine(const std::string& line);
    void OnBlockEnd(std::string_view unread);
    bool OnLineTooLong() { return false; }
    // Hands what is queued to the socket now instead of when the pass ends:
    // a long answer (a newcomer's member list) or a pass's pile of blocks
    // then waits in the kernel's buffer, not in ours.
    void SendQueuedNow();
    bool IsIdle() const { return !m_bLogin; }

    // Every reply and broadcast of the chat rules goes out here, one whole
    // Shift_JIS block per call: the TCP member queues it as it is, the door
    // sends it as a text frame. A broadcast calls it once per member, so the
    // sink is a byte of the member's, not a call through a pointer.
    void SendBlock(const std::string& block) {
        if (m_eTransport == ETransport::kDoor) {
            SendDoorBlock(block);
            return;
        }
        SendText(block);
        if (Output().Pending() >= kSendEarly) SendQueuedNow();
    }
    // Queued bytes past which a member's output leaves before the pass
    // ends: hundreds of logins in one pass queue hundreds of blocks to every
    // member, and thousands of members' queues held together are a storm's
    // peak of memory. Below it, the blocks of a pass leave in one send.
    static constexpr size_t kSendEarly = 4096;
    // The chat service stops (or the server does): what is queued still
    // goes out, then the connection closes.
    // The door's close frame says the member did not leave.
    void OnServiceStop();

    // What a command needs (the command table, ChatCommands.cpp). Closing is
    // no state here: a closing connection dispatches nothing.
    enum class EState : unsigned char { kConnected, kMember, kLoggedIn };
    EState State() const;
    ETransport Transport() const { return m_eTransport; }

    // The current block through the command table.
    void Dispatch();
    // SRV: selects the channel named by DAT and answers either way.
    void SelectChannel();
    // Before a request whose answer is long: false (and closed) when more
    // than kMaxAskAhead of output still waits for the peer, whatever it is
    // (answers asked for before and broadcasts alike).
    bool MayAnswerLong();
    // The value of key in the current block; empty when the block lacks it.
    const std::string& GetValue(const std::string& key) const;
    // The keys and values of the block being read (cleared at its end).
    const CEntries& Header() const { return m_lines.Header(); }

    // The member's name, its channel and its login (the channel sets them).
    const std::string& User() const { return m_strUser; }
    void SetUser(std::string name) { m_strUser = std::move(name); }
    CChannel* Channel() const { return m_pChannel; }
    void SetChannel(CChannel* pChannel) { m_pChannel = pChannel; }
    bool IsLoggedIn() const { return m_bLogin; }
    // When the login succeeded (seconds since 1970).
    long long LoginTime() const { return m_tLogin; }
    // Logged in now as name; key: the room-log key it sent (may be empty).
    void SetLoggedIn(std::string name, std::string key);
    void SetLoggedOff() { m_bLogin = false; }
    // The room-log key, and whether a download of it is under way.
    const std::string& Key() const { return m_strKey; }
    bool IsLogBusy() const { return m_bLogBusy; }
    void SetLogBusy(bool bBusy) { m_bLogBusy = bBusy; }

    // The flood bound's count for this member (MessageRate, Channel.cpp).
    struct CFloodCount {
        long long nWindowStart = 0;  // steady milliseconds
        int nCount = 0;              // messages in this window
        long long nLastFlood = -1;   // when a window last passed the bound
    };
    CFloodCount& Flood() { return m_flood; }
    // Past the bound in the current window: its messages are dropped.
    bool IsMuted() const;
    // When the muted window ends, the views hear of it (the window shows
    // the state).
    platform::CDeadline& FloodDeadline() { return m_floodDeadline; }

private:
    CListHook<CChatSocket> m_channelHook;  // on m_pChannel's member list

public:
    // A channel's members, in selection order.
    using CMemberList = CIntrusiveList<CChatSocket, &CChatSocket::m_channelHook>;

    // The block dispatched next, made of a frame (the door's).
    void SwapHeader(CEntries& other) { m_lines.SwapHeader(other); }
    void ClearHeader() { m_lines.ClearHeader(); }
    net::CLineReader& Lines() { return m_lines; }

private:
    // The door's sink (DoorSocket.cpp).
    void SendDoorBlock(const std::string& block);
    IChatHost* Doc() const { return static_cast<IChatHost*>(Document()); }
    net::CLineReader m_lines;
    // An HTTP request line first, or a Host line before the first block: a
    // browser made to post to the chat port by a foreign page. Closed
    // unanswered, and counted in a log line.
    bool IsHttpRequest(std::string_view line) const;
    void RefuseHttp();

    // How far the peer got, for the HTTP refusal: its first line is looked
    // at as a request line, every line before the first block for Host.
    enum class ESeen : unsigned char { kNothing, kALine, kABlock };
    ESeen m_eSeen = ESeen::kNothing;
    const ETransport m_eTransport;

    std::string m_strUser;
    CChannel* m_pChannel = nullptr;
    bool m_bLogin = false;
    // Owned by the room-log download.
    bool m_bLogBusy = false;
    long long m_tLogin = 0;
    std::string m_strKey;
    CFloodCount m_flood;
    platform::CDeadline m_floodDeadline{[this] {
        if (m_pChannel && Doc()) Doc()->UpdateAllViews(m_pChannel);
    }};

    // A connection that has not logged in within LoginTimeout is closed;
    // logged-in members keep no time limit.
    platform::CDeadline m_loginDeadline{[this] {
        if (!m_bLogin) End(ECause::kTimeout);
    }};
};

// A TCP chat connection's protocol: its lines go to the member it holds.
class CChatLineProtocol final : public net::IProtocol {
public:
    explicit CChatLineProtocol(CConnection& conn) : m_member(conn) {}
    CChatSocket& Member() { return m_member; }
    // Members live in blocks of their own (platform::CObjectPool).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

    void OnInput(const char* data, size_t len) override { m_member.OnInput(data, len); }
    bool OnWritable() override { return m_member.OnWritable(); }
    int OnSendEmpty() override { return m_member.OnSendEmpty(); }
    bool IsIdle() const override { return m_member.IsIdle(); }
    bool IsOutputEnd() const override { return m_member.IsFinishing(); }
    size_t HeldInput() const override { return m_member.HeldInput(); }
    void ReleaseHeldInput() override { m_member.ReleaseHeldInput(); }

private:
    CChatSocket m_member;
};

// The protocol of a chat member that came through the WebSocket door of the
// web port: it holds the same chat session as a TCP connection does, with
// other edges beside it (the frame reader and writer, the keep-alive, the
// shared file arriving). One text frame in is one block in UTF-8, converted
// to Shift_JIS value by value (no lead bytes); every block out is converted
// back to UTF-8 and sent as one text frame. The chat rules (Dispatch and the
// channel) are the session's.
//
// The door adds one request of its own, "CMD:LIST" (the channels with their
// password mark and logged-in count), answered in any state; it is a row of
// the one command table (ChatCommands.cpp), as every other command is.
//
// Keep-alive: a member silent for the ping interval gets a ping; one silent
// for the timeout is dropped (phones vanish without a FIN). One timer sweeps
// all door members; it runs only while there are some.
//
// Everything runs on the loop thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/ChatSocket.h"
#include "net/WebSocket.h"

class CShareUpload;

class CDoorSocket final : public net::IProtocol {
public:
    using Clock = std::chrono::steady_clock;

    // conn: the upgraded request's, now registered with the chat service.
    using ECause = net::ECause;
    using CEntries = CChatSocket::CEntries;

    explicit CDoorSocket(CConnection& conn);
    ~CDoorSocket() override;
    // The session it holds, and the door of a session that is a door's.
    CChatSocket& Member() { return m_chat; }
    static CDoorSocket& Of(const CChatSocket& member) {
        return *static_cast<CDoorSocket*>(member.Conn().Protocol());
    }

    // Once it is conn's protocol: queues the 101 head and reads what
    // followed the request.
    void Start(std::string_view switchingHead, std::string_view unread);

    // Frames in; each text message is dispatched as a block.
    void OnInput(const char* data, size_t len) override;
    bool OnWritable() override { return m_chat.OnWritable(); }
    int OnSendEmpty() override { return m_chat.OnSendEmpty(); }
    bool IsIdle() const override { return m_chat.IsIdle(); }
    bool IsOutputEnd() const override { return Conn().IsFinishing(); }
    void OnClosed(ECause cause) override;
    // A close frame (1000) goes out first, then the connection closes as a
    // TCP member would.
    void OnEnding() override;
    // The close frame says 1001 (going away): the member did not leave.
    void OnServiceStop();
    // One text frame per block; the frame of a broadcast is made once.
    void SendBlock(const std::string& block);
    // LIST: the channels with their password mark and logged-in count.
    void SendChannelList();
    // SHARE: a file to share begins, or the page stops one (ShareUpload.cpp).
    void OnShare();
    void OnShareStalled();

    // Ping after pingAfter of silence, drop after dropAfter of silence.
    static void SetKeepAlive(std::chrono::milliseconds pingAfter,
                             std::chrono::milliseconds dropAfter);
    static constexpr std::chrono::milliseconds kPingAfter{30000};
    static constexpr std::chrono::milliseconds kDropAfter{60000};

    // Messages dispatched per loop pass: one read takes up to 64 KiB, which
    // may be thousands of small requests; the rest waits for the next pass
    // (its input held meanwhile), so that one member cannot hold the loop.
    static constexpr int kMessagesPerPass = 64;

    size_t HeldInput() const override {
        return m_chat.HeldInput() + m_reader.Capacity() + m_strBacklog.capacity();
    }
    void ReleaseHeldInput() override;

private:
    CConnection& Conn() const { return m_chat.Conn(); }
    void ConsumeFrames(const char* data, size_t len);
    void ConsumeFramesUnnoted(const char* data, size_t len);
    // Goes on with m_strBacklog in the next loop pass.
    void PostResume();
    // One whole text message: its blocks converted and dispatched.
    void OnMessage(const std::string& message);
    static std::string MakeChannelList(const std::vector<const CChannel*>& channels);
    void SendFrame(ws::EOpcode opcode, std::string_view payload);
    // Queues a close frame once, then closes after the queue drains.
    void SendClose(uint16_t code);
    // The close frame, once; the close itself is the caller's.
    void QueueCloseFrame(uint16_t code);

    // A file being shared (ShareUpload.cpp): its bytes, its end, the answers.
    void OnSharePiece(std::string_view piece);
    void FinishShare();
    void ReplyShare(std::string_view res, std::string_view key, std::string_view value);

    static void ArmSweep();
    static void Sweep();

    CChatSocket m_chat;
    ws::CWebSocketReader m_reader;
    std::string m_strBacklog;  // received bytes left for the next pass
    Clock::time_point m_tLastInput;
    // The door's own life beside the connection's: a ping may be awaiting
    // input; once the close frame is out nothing may follow it.
    enum class EDoorState : unsigned char { kOpen, kPinged, kCloseSent };
    EDoorState m_eDoor = EDoorState::kOpen;

    // Every open door member, for the sweep.
    std::unique_ptr<CShareUpload> m_pShare;  // while a file arrives

    CListHook<CDoorSocket> m_keepAliveHook;
    using CKeepAliveList = CIntrusiveList<CDoorSocket, &CDoorSocket::m_keepAliveHook>;
    static CKeepAliveList& KeepAliveList();
};

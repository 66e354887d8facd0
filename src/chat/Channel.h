// One chat room: its settings (name, password digest, message), the
// connections that selected it in selection order, the ring of recent
// messages shown to a newcomer, and its chat-log file.
//
// Lifetime: the chat service's registry owns every channel; a channel holds
// one reference on each member and points nothing else at them. Members'
// m_pChannel always names the registry's own object: a copy never takes the
// source's members, and channels are copied only before anyone joins.
//
// All operations run on the loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/ChatHost.h"
#include "chat/ChatSocket.h"
#include "net/IntrusiveList.h"
#include "platform/Files.h"

class CChatBlock;
class CChatSocket;

class CChannel {
public:
    static constexpr int kHistorySlots = 20;
    // A taken name is tried again with ".0" to ".9" appended.
    static constexpr int kNameSuffixes = 10;  // one digit: a suffix is two bytes

    // The log path is fixed here, from the document's chat-log folder, the
    // name and the current local time (no log without a document).
    CChannel(const std::string& name, IChatHost* pDoc);
    // Everything but the open log file and the members.
    CChannel(const CChannel& other);
    CChannel& operator=(const CChannel&) = delete;
    // Logs every member off ("CMD:LOGOFF") and closes the log file.
    virtual ~CChannel();

    void Join(CChatSocket* pSocket);
    // Does nothing for a connection that is not a member.
    void Leave(CChatSocket* pSocket);

    void OnLogin(CChatSocket* pSocket);
    void OnMsg(CChatSocket* pSocket);
    void OnTel(CChatSocket* pSocket);
    void OnUsr(CChatSocket* pSocket);

    // A message as MSG makes it, from the server itself (an announcement).
    void Announce(const std::string& from, const std::string& text);
    // An operator removes a logged-in member: it is told why (a message
    // from the server), logged off as a channel's removal logs members off
    // (CMD:LOGOFF, closed after that), the others see it leave, and the
    // chat log says so.
    void Kick(CChatSocket* pSocket, const std::string& reason);
    // The logged-in member of that name, or null.
    CChatSocket* FindMember(std::string_view name) const;
    // The flood bound (MessageRate) for a MSG or TEL of pSocket: false when
    // it is dropped (the member told once per window, or removed when it
    // floods on).
    bool MayTalk(CChatSocket* pSocket);
    // Window of the flood bound; a member that floods a second window
    // within kFloodMemory, or sends kFloodLogoff times the bound in one,
    // is removed.
    static constexpr long long kFloodWindowMs = 10000;
    static constexpr long long kFloodMemoryMs = 60000;
    static constexpr int kFloodLogoff = 3;

    void BroadcastDel(CChatSocket* pSocket);
    void BroadcastAdd(CChatSocket* pSocket);
    void SendUserList(CChatSocket* pSocket);

    // Appends one line to the chat log, "(HH:MM) " first when bWithTime.
    // The lines of one loop pass are gathered and written together, before
    // the pass's chat output leaves, when the pass ends, and before the log
    // is closed (a room-log copy, SIGHUP, the channel's end).
    void WriteLog(std::string_view text, bool bWithTime);
    // Writes every channel's gathered lines, in the order channels got them.
    static void FlushLogs();
    static std::string GetTimeStamp();
    // Closes the chat log; the next line goes to a file named after the
    // channel's name and the local time now, as at construction (SIGHUP).
    void RestartLog();
    bool IsNameFree(std::string_view name) const;

    void AddHistory(std::string line);

    // The logged-in members' names in list order, each followed by ",".
    std::string GetMemberText() const;

    // Room-log download (ChannelLogCopy.cpp).
    // "" when refused; *pFailed tells a failed copy (nothing is marked or
    // left then) from a refusal.
    std::string CopyLogForKey(const std::string& key, bool* pFailed = nullptr);
    void ReleaseLogCopy(const std::string& key);

    const std::string& Name() const { return m_strName; }
    // The registry renames (it keeps names unique).
    void SetName(std::string name) { m_strName = std::move(name); }
    // Digest text, empty without a password.
    const std::string& Password() const { return m_strPassword; }
    void SetPassword(std::string digest) { m_strPassword = std::move(digest); }
    // Lines separated by CR LF.
    const std::string& Message() const { return m_strMessage; }
    void SetMessage(std::string message) { m_strMessage = std::move(message); }
    // Empty when the name cannot be a file name.
    const std::string& LogPath() const { return m_strLogPath; }
    // The open chat-log file, -1 while none is open.
    int LogFile() const { return m_hLogFile; }
    // Changes whenever some channel's logged-in count may have changed (the
    // door's channel list is made again only then).
    static uint64_t LoginsVersion() { return s_nLoginsVersion; }

    // In selection order; a member leaves in O(1) through its own link.
    const CChatSocket::CMemberList& Members() const { return m_members; }
    IChatHost* Doc() const { return m_pDoc; }  // null in tests

private:
    std::string m_strName;
    std::string m_strPassword;
    std::string m_strMessage;
    std::string m_strLogPath;
    int m_hLogFile = -1;
    int m_nHistorySize = kHistorySlots;
    std::array<std::string, kHistorySlots> m_history;
    bool m_bHistoryWrapped = false;
    int m_nHistoryStart = 0;
    int m_nHistoryEnd = 0;
    CChatSocket::CMemberList m_members;
    IChatHost* m_pDoc;

    platform::CWriteFailureNotice m_logNotice;
    static inline uint64_t s_nLoginsVersion = 0;
    void CloseLog();
    void WritePendingLog();
    std::string m_strPendingLog;  // lines of this pass, not yet written
    // The replayed lines, oldest first, as "DAT<n>:" lines; returns their count.
    int AppendHistory(CChatBlock& block) const;
    void NotifyViews();
    // One message to every logged-in member, into the history and the log.
    void Say(const std::string& name, const std::string& text);
    // A message from the server to one member only.
    void Notice(CChatSocket* pSocket, const std::string& text);
};

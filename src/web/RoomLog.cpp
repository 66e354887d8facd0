// The room-log download: a member's key and its channel's name buy a ZIP of
// the channel's chat log as it was at the request. The copy is made here, on
// the loop thread; the archive is built by the worker of LogArchive.cpp and
// sent as a file answer that deletes it once it is closed.
//
// While the worker runs, the connection waits for close notifications only:
// nothing is read or sent, and nothing spins. The worker's OnArchiveReady
// re-arms it for writing, and OnSend hands the archive to sending.
#include <unistd.h>

#include "chat/Channel.h"
#include "web/AccessLog.h"
#include "web/HttpSocket.h"
#include "web/LogArchive.h"

namespace {

const std::string& Param(const std::map<std::string, std::string>& params, const char* name) {
    static const std::string s_empty;
    auto it = params.find(name);
    return it == params.end() ? s_empty : it->second;
}

}  // namespace

CChannel* CHttpSocket::FindRoom() {
    const std::string& room = Param(m_mapParams, "room");
    if (room.empty()) return nullptr;
    CChannel* pChannel = Doc()->FindChannel(room);
    if (!pChannel && room.find('%') != std::string::npos) {
        std::string decoded = PercentDecode(room);
        if (!decoded.empty()) pChannel = Doc()->FindChannel(decoded);
    }
    if (pChannel) m_strRoom = pChannel->m_strName;
    return pChannel;
}

void CHttpSocket::SendRoomLog() {
    CChannel* pChannel = FindRoom();
    const std::string& key = Param(m_mapParams, "key");
    if (!pChannel || key.empty()) {
        SendError(404);
        return;
    }
    bool bFailed = false;
    m_strSendPath = pChannel->CopyLogForKey(key, &bFailed);
    if (m_strSendPath.empty()) {
        if (bFailed)
            SendUnavailable();
        else
            SendError(404);
        return;
    }
    m_strEntryName = pChannel->m_strName + ".txt";
    m_bArchivePending = true;
    m_deadline.Cancel();  // the wait is ours, not the client's
    AsyncSelect(FD_CLOSE);
    if (!StartLogArchive(this)) {
        // Nobody will consume the copy or answer later: undo and say so now.
        m_bArchivePending = false;
        unlink(m_strSendPath.c_str());
        m_strSendPath.clear();
        pChannel->ReleaseLogCopy(key);
        SendUnavailable();
    }
}

void CHttpSocket::SendUnavailable() {
    ArmSendTimeout();
    std::string head = MakeStatusHead(503);
    head += "\r\n";
    SendText(head);
}

void CHttpSocket::OnArchiveReady() {
    if (HasSingleHolder()) {
        // Only the worker still holds the connection: its client went away
        // (OnClose freed the mark) or the server is shutting down and the
        // document may be gone. Nothing will be sent.
        DiscardArchive();
    } else {
        AsyncSelect(FD_WRITE | FD_CLOSE);
    }
    Release();
}

void CHttpSocket::OnSend(int err) {
    // An answer's log line is in the file before its first byte leaves.
    FlushAccessLog();
    if (!m_bArchivePending) {
        CLineSocket::OnSend(err);
        return;
    }
    if (!m_bArchiveReady.load(std::memory_order_acquire)) {
        // Not ours to send yet: wait for the worker's call, not for
        // write readiness, which a level-triggered loop would spin on.
        AsyncSelect(FD_CLOSE);
        return;
    }
    m_bArchivePending = false;
    ArmSendTimeout();
    if (m_strSendPath.empty()) {
        // The worker could not write the archive whole; it left no file.
        SendUnavailable();
    } else {
        // Writes the access-log line and unlinks the archive, whose
        // descriptor now carries it to the end of the answer.
        SendFile(m_strSendPath, true);
        TakeArchive(m_strSendPath);
    }
    ReleaseMark();
}

void CHttpSocket::OnClose(int err) {
    m_deadline.Cancel();
    if (m_bArchivePending) ReleaseMark();
    CLineSocket::OnClose(err);
}

void CHttpSocket::DiscardArchive() {
    if (!m_bArchivePending || !m_bArchiveReady.load(std::memory_order_acquire)) return;
    m_bArchivePending = false;
    DeleteArchive(m_strSendPath);
}

void CHttpSocket::ReleaseMark() {
    if (CChannel* pChannel = Doc()->FindChannel(m_strRoom))
        pChannel->ReleaseLogCopy(Param(m_mapParams, "key"));
}

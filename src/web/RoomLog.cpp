// The room-log download: a member's key and its channel's name buy a ZIP of
// the channel's chat log as it was at the request. The copy is made here, on
// the loop thread; the archive is built by the worker of LogArchive.cpp and
// sent as a file answer that deletes it once it is closed (the connection's
// wait for it is in HttpSocket.cpp).
#include "chat/Channel.h"
#include "platform/Ascii.h"
#include "platform/Counters.h"
#include "web/HttpSocket.h"
#include "web/LogArchive.h"
#include "web/Routes.h"

namespace web {

namespace {

// The channel that "room" names, as it stands or else percent-decoded
// (browsers escape a Shift_JIS page's name so); remembered as the exchange's room.
CChannel* FindRoom(const CHttpRequest& req, CHttpSocket& conn) {
    const std::string& room = req.Param("room");
    if (room.empty()) return nullptr;
    CChannel* pChannel = conn.Host().FindChannel(room);
    if (!pChannel && room.find('%') != std::string::npos) {
        std::string decoded = CHttpSocket::PercentDecode(room);
        if (!decoded.empty()) pChannel = conn.Host().FindChannel(decoded);
    }
    if (pChannel) conn.SetRoom(pChannel->Name());
    return pChannel;
}

}  // namespace

CAnswer AnswerRoomLog(const CHttpRequest& req, const CRouteCall& call) {
    CHttpSocket& conn = call.exchange;
    CChannel* pChannel = FindRoom(req, conn);
    const std::string& key = req.Param("key");
    if (!pChannel || key.empty()) return CAnswer::Error(404);
    bool bFailed = false;
    // "charset=utf-8": the same log for a phone, whose viewers take UTF-8
    // only; without it the archive is the desktop clients' Shift_JIS form.
    const std::string& charset = req.Param("charset");
    CZipWriter::EForm form = CZipWriter::EForm::kAsStored;
    if (platform::EqualNoCase(charset, "utf-8"))
        form = CZipWriter::EForm::kUtf8Text;
    else if (!charset.empty() && !platform::EqualNoCase(charset, "shift_jis"))
        return CAnswer::Error(404);
    CArchiveJob job{pChannel->CopyLogForKey(key, &bFailed), pChannel->Name() + ".txt", form};
    // A log that could not be copied whole: the bare 503 head, never a
    // partial archive as a 200.
    if (job.strCopy.empty())
        return bFailed ? CAnswer::Of(CAnswer::EKind::kUnavailable) : CAnswer::Error(404);
    platform::CountUp(platform::Counters().nRoomLogBuilds);
    if (!conn.AwaitArchive(job)) {
        // Nobody will consume the copy or answer later: undone, and said now.
        pChannel->ReleaseLogCopy(key);
        return CAnswer::Of(CAnswer::EKind::kUnavailable);
    }
    return CAnswer::Of(CAnswer::EKind::kPending);
}

}  // namespace web

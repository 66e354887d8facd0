// The channel's side of the room-log download: the member's mark and a copy
// of the chat log in the temporary folder, taken on the loop thread at the
// request so that later lines stay out of it.
#include <unistd.h>

#include "chat/Channel.h"
#include "chat/ChatSocket.h"
#include "platform/Files.h"

std::string CChannel::CopyLogForKey(const std::string& key, bool* pFailed) {
    if (pFailed) *pFailed = false;
    CChatSocket* pChosen = nullptr;
    for (CChatSocket* p : m_members) {
        if (p->Key() == key && !p->IsLogBusy()) {
            pChosen = p;
            break;
        }
    }
    if (!pChosen) return "";
    // A copy that is not the whole log (a full or read-only temporary
    // folder) must never reach the client as if it were: the member stays
    // free and no file is left.
    std::string copy = platform::CreateUniqueTempFile(platform::TempDir(), "Mor");
    if (copy.empty()) {
        if (pFailed) *pFailed = true;
        return "";
    }
    // Closed for the copy; WriteLog opens it again at the next line.
    CloseLog();
    // Without a log file the copy stays empty and the entry with it.
    if (!m_strLogPath.empty() && platform::PathExists(m_strLogPath) &&
        !platform::CopyFileKeepTime(m_strLogPath, copy)) {
        unlink(copy.c_str());
        if (pFailed) *pFailed = true;
        return "";
    }
    pChosen->SetLogBusy(true);
    return copy;
}

void CChannel::ReleaseLogCopy(const std::string& key) {
    for (CChatSocket* p : m_members) {
        if (p->Key() == key) {
            p->SetLogBusy(false);
            return;
        }
    }
}

// The channel's side of the room-log download: the member's mark and a copy
// of the chat log in the temporary folder, taken on the loop thread at the
// request so that later lines stay out of it.
#include "chat/Channel.h"
#include "chat/ChatSocket.h"
#include "platform/Files.h"

std::string CChannel::CopyLogForKey(const std::string& key) {
    CChatSocket* pChosen = nullptr;
    for (CChatSocket* p : m_members) {
        if (p->m_strKey == key && !p->m_bLogBusy) {
            pChosen = p;
            break;
        }
    }
    if (!pChosen) return "";
    std::string copy = platform::CreateUniqueTempFile(platform::TempDir(), "Mor");
    if (copy.empty()) return "";  // refused, and the member stays free
    pChosen->m_bLogBusy = 1;
    // Closed for the copy; WriteLog opens it again at the next line.
    CloseLog();
    // Without a log file the copy stays empty and the entry with it.
    if (!m_strLogPath.empty()) platform::CopyFileKeepTime(m_strLogPath, copy);
    return copy;
}

void CChannel::ReleaseLogCopy(const std::string& key) {
    for (CChatSocket* p : m_members) {
        if (p->m_strKey == key) {
            p->m_bLogBusy = 0;
            return;
        }
    }
}

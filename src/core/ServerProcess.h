// What both programs share around the document: the start-up steps before
// the document exists (the command line is CommandLine.h), the start of the
// services, and the shutdown sequence after the loop ended.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/AdminTexts.h"
#include "core/CommandLine.h"
#include "core/Moderation.h"
#include "core/MorvalenDoc.h"
#include "core/Strings.h"
#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/Memory.h"
#include "platform/MimeTypes.h"
#include "platform/ServiceNotify.h"
#include "web/HttpSocket.h"

// The message for a lock that could not be made or taken (not for one that
// another server holds): the lock file and the reason.
inline std::string LockFailureText(const CCommandLine& cmd, const platform::CInstanceLock& lock,
                                   bool bEnglish = false) {
    char text[4096];
    snprintf(text, sizeof text, bEnglish ? core::en::kMsgLockFailed : core::kMsgLockFailed,
             platform::CInstanceLock::LockPath(cmd.strSettings).c_str(), strerror(lock.GetError()));
    return text;
}

// The line for a settings file that another server holds: the file, and
// the real file behind a link.
inline std::string InstanceRunningText(const CCommandLine& cmd, bool bEnglish = false) {
    std::string file = cmd.strSettings;
    std::string real = platform::RealFilePath(file);
    if (real != file) file += " (" + real + ")";
    char text[4096];
    snprintf(text, sizeof text, bEnglish ? core::en::kMsgInstanceRunning : core::kMsgInstanceRunning,
             file.c_str());
    return text;
}

// The start-up steps both programs share, in their order: the per-user
// settings folder when it is the default, one instance per settings file
// (false: exit 1 after one line on stderr, naming the settings file when
// another server holds it, else the lock file and the reason), the memory
// handler, the settings file, the socket limits, the content types.
// bEnglish: the messages on stderr are English (either program outside a
// Japanese locale).
inline bool PrepareServerProcess(const CCommandLine& cmd, platform::CInstanceLock& lock,
                                 bool bEnglish = false) {
    if (cmd.bDefaultInConfigHome) {
        std::string folder = cmd.strSettings.substr(0, cmd.strSettings.rfind('/'));
        std::string parent = folder.substr(0, folder.rfind('/'));
        // ~/.config as the XDG rules make it, our folder private to the user.
        if (!platform::PathExists(parent)) mkdir(parent.c_str(), 0700);
        if (!platform::PathExists(folder)) mkdir(folder.c_str(), 0700);
    }
    if (!lock.Acquire(cmd.strSettings)) {
        const std::string text = lock.IsHeldByOther() ? InstanceRunningText(cmd, bEnglish)
                                                       : LockFailureText(cmd, lock, bEnglish);
        fprintf(stderr, "Morvalen: %s\n", text.c_str());
        fflush(stderr);
        return false;
    }
    platform::InstallMemoryHandler(bEnglish ? core::en::kMsgMemoryOneLine : core::kMsgMemoryOneLine);
    platform::CWriteFailureNotice::SetEnglish(bEnglish);
    CHttpSocket::SetNoticesEnglish(bEnglish);
    CDoorSocket::SetKeepAlive(cmd.doorPing, cmd.doorTimeout);
    CMorvalenDoc::SetSettingsFile(cmd.strSettings);
    platform::PrepareProcessForSockets();
    platform::CMimeTypes::System();  // read once, at start
    return true;
}

// Start-up's last step: the settings, then the web and the chat service.
// True when at least one service runs (both with bRequireAll); only then
// does a supervising service manager hear that the server is ready.
inline bool StartServerProcess(CMorvalenDoc& doc, bool bRequireAll = false) {
    doc.Initialize();
    StartBans(doc);
    if (!doc.IsWebRunning() && !doc.IsChatRunning()) return false;
    if (bRequireAll && !(doc.IsWebRunning() && doc.IsChatRunning())) return false;
    platform::NotifyServiceReady();
    return true;
}

// The shutdown both programs run once their loop has ended, in its order:
// tell a supervising service manager that the stop has begun; stop chat,
// stop web, save the settings (the document's Close); the front end lets go
// of the document (closeUI: the window program's frame goes here); the
// document goes, and with it the services, channels and connections; the
// destructions that queued; last, the lingering closes of answers just sent
// (each within its kLingerTime). False when the settings could not be saved
// (the operator was told; the program then exits 1).
inline bool ShutDownServerProcess(std::unique_ptr<CMorvalenDoc>& pDoc,
                                  const std::function<void()>& closeUI = {}) {
    platform::NotifyServiceStopping();
    const bool bSaved = pDoc->Close();
    pDoc->SetUI(nullptr);
    if (closeUI) closeUI();
    pDoc.reset();
    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    loop.RunOnce(0);
    platform::FinishLingeringCloses(loop);
    return bSaved;
}

// What both programs share around the document: the command line
// (--settings FILE, --help, --version), the start-up steps before the
// document exists, and the shutdown sequence after the loop ended.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/MorvalenDoc.h"
#include "core/Strings.h"
#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/Memory.h"
#include "platform/MimeTypes.h"
#include "platform/ServiceNotify.h"

struct CCommandLine {
    std::string strSettings;
    int nExit = -1;  // >= 0: exit at once with this status

    void Parse(int argc, char** argv, const char* program) {
        for (int i = 1; i < argc; ++i) {
            if (!strcmp(argv[i], "--settings") && i + 1 < argc) {
                strSettings = argv[++i];
            } else if (!strncmp(argv[i], "--settings=", 11)) {
                strSettings = argv[i] + 11;
            } else if (!strcmp(argv[i], "--help")) {
                printf(
                    "Usage: %s [--settings FILE] [--help] [--version]\n"
                    "Runs the Morvalen chat and web server.\n"
                    "  --settings FILE  settings file (default: setting.ini beside the program)\n"
                    "  --help           show this help\n"
                    "  --version        show the version\n",
                    program);
                nExit = 0;
                return;
            } else if (!strcmp(argv[i], "--version")) {
                printf("Morvalen %s\n", MORVALEN_VERSION);
                nExit = 0;
                return;
            } else {
                fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", program, argv[i]);
                nExit = 2;
                return;
            }
        }
        if (strSettings.empty()) strSettings = platform::ExecutableDir() + "setting.ini";
        // The base folder is the settings file's folder: make it absolute.
        if (strSettings[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) strSettings = std::string(cwd) + "/" + strSettings;
        }
    }
};

// The start-up steps both programs share, in their order: one instance per
// settings file (false: another runs, exit 1 silently), the memory handler,
// the settings file, the socket limits, the content types.
inline bool PrepareServerProcess(const CCommandLine& cmd, platform::CInstanceLock& lock) {
    if (!lock.Acquire(cmd.strSettings)) return false;
    platform::InstallMemoryHandler(core::kMsgMemoryOneLine);
    CMorvalenDoc::SetSettingsFile(cmd.strSettings);
    platform::PrepareProcessForSockets();
    platform::CMimeTypes::System();  // read once, at start
    return true;
}

// Start-up's last step: the settings, then the web and the chat service.
// True when at least one service runs; only then does a supervising service
// manager hear that the server is ready.
inline bool StartServerProcess(CMorvalenDoc& doc) {
    doc.Initialize();
    if (!doc.IsWebRunning() && !doc.IsChatRunning()) return false;
    platform::NotifyServiceReady();
    return true;
}

// The shutdown both programs run once their loop has ended, in its order:
// tell a supervising service manager that the stop has begun, stop chat, stop web, save the settings (the document's Close); the front
// end lets go of the document (closeUI: the window program's frame goes
// here); the document goes, and with it the services, channels and
// connections; the destructions that queued; last, the lingering closes of
// answers just sent (each within its kLingerTime).
inline void ShutDownServerProcess(std::unique_ptr<CMorvalenDoc>& pDoc,
                                  const std::function<void()>& closeUI = {}) {
    platform::NotifyServiceStopping();
    pDoc->Close();
    pDoc->SetUI(nullptr);
    if (closeUI) closeUI();
    pDoc.reset();
    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    loop.RunOnce(0);
    platform::FinishLingeringCloses(loop);
}

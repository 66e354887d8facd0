// morvalend: the server without a window, for servers, containers and CI.
// Operator messages and the status caption go to stderr.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/DocumentUI.h"
#include "core/MorvalenDoc.h"
#include "core/ServerProcess.h"
#include "core/SettingsCheck.h"
#include "platform/EventLoop.h"
#include "platform/InstanceLock.h"

namespace {

class CStderrUI : public IDocumentUI {
public:
    void ShowMessage(int, const std::string& text, MessageIcon) override {
        std::string line = "Morvalen: ";
        for (char c : text)
            if (c != '\n') line += c;
        line += '\n';
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
    void SetCaption(const std::string& text) override {
        if (text == m_strCaption) return;
        m_strCaption = text;
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
    }
    void UpdateViews(CChannel*) override {}

private:
    std::string m_strCaption;
};

}  // namespace

int main(int argc, char** argv) {
    CCommandLine cmd;
    cmd.Parse(argc, argv, "morvalend");
    if (cmd.nExit >= 0) return cmd.nExit;
    if (cmd.bCheck) return RunSettingsCheck(cmd.strSettings);

    platform::CInstanceLock lock;
    if (!PrepareServerProcess(cmd, lock)) return 1;

    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    CStderrUI ui;
    auto pDoc = std::make_unique<CMorvalenDoc>();
    loop.HandleTermSignals(
        [&loop] { loop.Stop(); },
        [&pDoc] {
            if (pDoc) pDoc->ReopenLogs();  // gone during the last passes of the shutdown
        });
    pDoc->SetUI(&ui);
    // Neither service up: the messages said why; a server that serves
    // nothing fails, so that its supervisor sees it. So does one whose
    // settings could not be saved.
    bool bServing = StartServerProcess(*pDoc);
    if (bServing) loop.Run();
    bool bSaved = ShutDownServerProcess(pDoc);
    return bServing && bSaved ? 0 : 1;
}

// morvalend: the server without a window, for servers, containers and CI.
// Operator messages and the status caption go to stderr.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/CommandLine.h"
#include "core/DocumentUI.h"
#include "core/MorvalenDoc.h"
#include "core/Strings.h"
#include "platform/AsyncSocket.h"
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

    platform::CInstanceLock lock;
    if (!PrepareServerProcess(cmd, lock)) return 1;

    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    loop.HandleTermSignals([&loop] { loop.Stop(); });

    CStderrUI ui;
    {
        CMorvalenDoc doc;
        doc.SetUI(&ui);
        doc.Initialize();
        loop.Run();
        doc.Close();
        doc.SetUI(nullptr);
    }
    loop.RunOnce(0);  // destructions queued by the document's teardown
    // Answers that just went out still get their lingering close.
    platform::FinishLingeringCloses(loop);
    return 0;
}

// morvalend: the server without a window, for servers, containers and CI.
// Operator messages and the status caption go to stderr.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/AdminTexts.h"
#include "core/Audit.h"
#include "core/Backup.h"
#include "core/ControlServer.h"
#include "core/DocumentUI.h"
#include "core/Metrics.h"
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
    bool IsEnglish() const override { return m_bEnglish; }

private:
    // Messages for the journal: English unless the locale is Japanese.
    bool m_bEnglish = !core::IsJapaneseLocale();
    std::string m_strCaption;
};

}  // namespace

int main(int argc, char** argv) {
    CCommandLine cmd;
    cmd.Parse(argc, argv, "morvalend");
    if (cmd.nExit >= 0) return cmd.nExit;
    if (cmd.bCheck) return RunSettingsCheck(cmd.strSettings);
    if (!cmd.strRestore.empty()) return RunRestore(cmd.strRestore, cmd.strSettings);

    CStderrUI ui;
    platform::CInstanceLock lock;
    if (!PrepareServerProcess(cmd, lock, ui.IsEnglish())) return 1;

    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    auto pDoc = std::make_unique<CMorvalenDoc>();
    loop.HandleTermSignals([&loop] { loop.Stop(); },
                           [&pDoc, &ui] {
                               // Gone during the last passes of the shutdown.
                               if (!pDoc) return;
                               std::string summary;
                               const bool ok = pDoc->Reload(summary);
                               core::Audit(ok ? core::EAudit::kChange : core::EAudit::kRefusal,
                                           "SIGHUP", "reload: " + summary);
                               if (ok) ui.ShowMessage(0, summary, MessageIcon::Information);
                           });
    pDoc->SetUI(&ui);
    // Neither service up: the messages said why; a server that serves
    // nothing fails, so that its supervisor sees it. So does one whose
    // settings could not be saved.
    bool bServing = StartServerProcess(*pDoc, cmd.bRequireAll);
    CControlServer control(*pDoc);
    CMetricsListener metrics(*pDoc);
    if (bServing) {
        control.Open(cmd.strControl);
        // Off by default; one that cannot listen is told and left out.
        std::string why;
        if (!core::g_metrics.Get().empty() && !metrics.Open(core::g_metrics.Get(), why))
            ui.ShowMessage(0, why, MessageIcon::Warning);
        loop.Run();
    }
    metrics.Close();
    control.Close();
    const bool bPartial = !bServing && (pDoc->IsWebRunning() || pDoc->IsChatRunning());
    bool bSaved = ShutDownServerProcess(pDoc);
    // 3: the unit does not restart a server whose port is taken.
    if (bPartial) return 3;
    return bServing && bSaved ? 0 : 1;
}

// The operator program as a whole: one instance per settings file, the
// start-up order (document, frame and view, settings, web, chat, window),
// the Qt loop with ours inside it, and the orderly shutdown that saves the
// settings, also on SIGTERM and SIGINT.
#pragma once

namespace ui {

class CMorvalenApp {
public:
    CMorvalenApp();
    ~CMorvalenApp();
    CMorvalenApp(const CMorvalenApp&) = delete;
    CMorvalenApp& operator=(const CMorvalenApp&) = delete;

    // Runs the program; the process's exit status.
    int Run(int argc, char** argv);

    // The exit command: ends the loop (and any modal one) after this pass.
    void RequestExit();

private:
    bool m_bExitRequested = false;
    bool m_bSignalled = false;  // SIGTERM or SIGINT: the shutdown waits on nobody
};

}  // namespace ui

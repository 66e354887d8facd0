// The command line both programs share: --settings FILE, --check, the
// WebSocket door's --door-ping and --door-timeout, -h/--help, -V/--version,
// and where the settings file is when none is given.
#pragma once

#include <chrono>
#include <string>

#include "chat/DoorSocket.h"

struct CCommandLine {
    std::string strSettings;  // absolute
    // The control socket of morvalenctl (absolute): FILE.sock beside the
    // settings file unless --control names another.
    std::string strControl;
    bool bCheck = false;
    // A service that cannot listen at start fails the start (the unit's
    // way: systemctl start reports it); later stops are the operator's.
    bool bRequireAll = false;
    // --restore ARCHIVE: put a backup back for strSettings, then exit.
    std::string strRestore;
    // strSettings is the per-user default, whose folder start-up makes.
    bool bDefaultInConfigHome = false;
    // The door's keep-alive: ping a browser member silent this long, drop
    // one silent for the timeout (tests shorten both).
    std::chrono::milliseconds doorPing = CDoorSocket::kPingAfter;
    std::chrono::milliseconds doorTimeout = CDoorSocket::kDropAfter;
    int nExit = -1;  // >= 0: exit at once with this status

    // program names the program in the help and in argument errors.
    void Parse(int argc, char** argv, const char* program);
};

// setting.ini beside the executable when that folder is writable (a build
// folder), else $XDG_CONFIG_HOME/morvalen/setting.ini (~/.config when the
// variable is unset or not absolute). bInConfigHome says which.
std::string DefaultSettingsFile(bool& bInConfigHome);

// The help: options, every settings key with its default for this settings
// file, the files and the signals.
std::string HelpText(const char* program, const std::string& settingsFile);

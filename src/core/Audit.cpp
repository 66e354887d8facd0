#include "core/Audit.h"

#include <cstdio>

#include "core/ControlServer.h"
#include "platform/ControlSocket.h"

namespace core {

std::string AuditPeer(uid_t uid) {
    return "uid " + std::to_string(uid) + " (" + platform::UserName(uid) + ")";
}

void Audit(EAudit level, const std::string& who, const std::string& what) {
    // One write: the journal reads a line whole, even among other writers.
    const std::string line = "<" + std::to_string(static_cast<int>(level)) +
                             ">Morvalen audit: " + EscapeForTerminal(who, false) + ": " +
                             EscapeForTerminal(what, false) + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

}  // namespace core

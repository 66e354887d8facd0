// The audit trail: one line on stderr (the journal under systemd) for every
// operator action, from the window, morvalenctl or a reload, saying who
// asked and what changed or why it did not. A line opens with its syslog
// priority ("<5>"), which the journal reads (SyslogLevelPrefix), so that
// `journalctl -p warning` finds the refusals and failures. Passwords never
// appear: the callers name only that one was set.
#pragma once

#include <sys/types.h>

#include <string>

namespace core {

enum class EAudit : int {
    kFailure = 3,  // err: asked for and could not be done (a save failed)
    kRefusal = 4,  // warning: refused (bad arguments, not allowed)
    kChange = 5,   // notice: done
};

// Who stands for the window's operator.
inline constexpr const char* kAuditWindow = "window";

// The control socket's peer: "uid 1000 (ann)".
std::string AuditPeer(uid_t uid);

// Writes "<N>Morvalen audit: who: what" as one line (UTF-8; control
// characters escaped).
void Audit(EAudit level, const std::string& who, const std::string& what);

}  // namespace core

#include "core/SettingsCheck.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/ChatSettings.h"
#include "core/AdminTexts.h"
#include "core/MorvalenDoc.h"
#include "core/Settings.h"
#include "core/SettingsText.h"
#include "core/Strings.h"
#include "net/NetSettings.h"
#include "platform/AsyncSocket.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/InstanceLock.h"
#include "web/WebSettings.h"

namespace {

// Prints each finding at once and counts the errors. Warnings are not counted, so a file with
// warnings alone still passes.
class CReport {
public:
    // The server's own messages in English unless the locale is Japanese.
    const bool bEnglish = !core::IsJapaneseLocale();
    void Ok(const std::string& text) { printf("ok: %s\n", text.c_str()); }
    void Warning(const std::string& text) { printf("warning: %s\n", text.c_str()); }
    void Error(const std::string& text) {
        std::string line;
        for (char c : text)
            if (c != '\n') line += c;  // one line, as morvalend prints it
        printf("error: %s\n", line.c_str());
        ++m_nErrors;
    }
    int Errors() const { return m_nErrors; }

private:
    int m_nErrors = 0;
};

std::string Reason(int err) { return strerror(err); }

// Whether a file could be made in folder (or in the nearest folder above it
// that exists, for one that start-up would create): 0 or the errno.
int CanCreateIn(std::string folder) {
    while (!folder.empty() && folder.back() == '/' && folder.size() > 1) folder.pop_back();
    // Each round drops the last part of the path until something exists. For /var/log/a/b with
    // only /var/log present, it tries b, then a, and answers for /var/log. Making an entry needs
    // both write and search permission there. A plain file in the way gives ENOTDIR, since no
    // folder can be made below it.
    for (;;) {
        if (platform::IsDirectory(folder))
            return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
        if (platform::PathExists(folder)) return ENOTDIR;
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos) return ENOENT;
        folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
}

// True when another server holds the lock of the settings file. The probe
// is a shared lock on an existing lock file, released at once.
bool LockHeld(const std::string& settingsFile) {
    // Opened without O_CREAT, so the check leaves no lock file behind. A file that is missing or
    // cannot be opened counts as not held.
    int fd = platform::OpenRetry(platform::CInstanceLock::LockPath(settingsFile),
                                 O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int rc;
    do {
        // A shared lock conflicts only with an exclusive one, so two checks running at once do not
        // take each other for a server. LOCK_NB makes a held lock fail with EWOULDBLOCK instead of
        // waiting for the server to end.
        rc = flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    bool held = rc != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The file's text (empty when it cannot be read; that is then one error).
std::string CheckSettingsFile(const std::string& file, const std::string& base, CReport& report) {
    std::string text, why;
    if (platform::ReadSettingsText(file, text, why)) {
        report.Ok("settings file " + file);
    } else if (errno == ENOENT) {
        report.Ok("settings file " + file + " does not exist yet: the defaults apply");
    } else {
        // The server would not start on it.
        report.Error("settings file " + file + ": " + why);
    }
    // The lock file is opened for writing, and made when missing; the save
    // at exit writes a new file beside the settings and renames it, both
    // beside the real file (a link to it stays a link).
    std::string lockPath = platform::CInstanceLock::LockPath(file);
    std::string realFolder = lockPath.substr(0, lockPath.rfind('/') + 1);
    if (realFolder.empty()) realFolder = base;
    bool bLockExists = platform::PathExists(lockPath);
    int lockErr = bLockExists ? (access(lockPath.c_str(), R_OK | W_OK) == 0 ? 0 : errno)
                              : CanCreateIn(realFolder);
    int saveErr = CanCreateIn(realFolder);
    if (lockErr) {
        char text[4096];
        snprintf(text, sizeof text,
                 report.bEnglish ? core::en::kMsgLockFailed : core::kMsgLockFailed,
                 lockPath.c_str(), Reason(lockErr).c_str());
        report.Error(text);
    }
    if (saveErr && (bLockExists || !lockErr))
        report.Error("folder " + realFolder + ": " + Reason(saveErr) +
                     " (the settings cannot be saved)");
    return text;
}

void CheckListener(const char* what, const char* section, int port, const std::string& address,
                   bool bHeldByServer, CReport& report) {
    std::string where = std::string(what) + " port " + std::to_string(port) +
                        (address.empty() ? " on every address" : " on " + address);
    in_addr parsed{};
    // The order matters: an impossible port or address is a fault even while a server runs, since
    // the file may have been edited after it started. Only then does a running server skip the
    // probe, which would find the port taken by that very server.
    int err = port <= 0 || port > 65535 || !platform::ParseListenAddress(address, parsed) ? EINVAL
              : bHeldByServer                                                             ? 0
                              : platform::ProbeListen(port, address);
    if (err)
        report.Error(
            CMorvalenDoc::DescribeListenFailure(port, address, err, section, report.bEnglish));
    else
        report.Ok(where + (bHeldByServer ? " (the running server's)" : ""));
}

void CheckPages(const char* what, const std::string& folder, const std::string& defaultName,
                const std::string& base, const std::string& samples, CReport& report) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!platform::IsDirectory(dir)) {
        // A missing folder is no fault only if start-up would fill it: it must be the default one,
        // nothing at all may stand at its path, and the samples must hold a folder of that name.
        // For the web root this means base plus "public_html/". The base must also be writable, or
        // the copy could not be made.
        bool bCopied = folder == base + defaultName + "/" && !platform::PathExists(dir) &&
                       !samples.empty() && platform::IsDirectory(samples + defaultName);
        if (bCopied && CanCreateIn(base) == 0)
            report.Ok(std::string(what) + " " + folder + " is made at start from " + samples +
                      defaultName);
        else
            report.Error(std::string(what) + " " + folder + ": " +
                         Reason(platform::PathExists(dir) ? ENOTDIR : ENOENT));
        return;
    }
    // Read permission lets the folder be listed, search permission lets the files in it be opened;
    // one without the other is reported as a fault.
    if (access(dir.c_str(), R_OK | X_OK) != 0) {
        report.Error(std::string(what) + " " + folder + ": " + Reason(errno));
        return;
    }
    report.Ok(std::string(what) + " " + folder);
}

void CheckErrorPages(const std::string& folder, CReport& report) {
    if (!platform::IsDirectory(folder)) return;  // reported with the folder
    for (const char* page : {"400.htm", "403.htm", "404.htm", "503.htm"}) {
        // The name is appended without a separator, so the folder must end in '/'.
        std::string path = folder + page;
        if (access(path.c_str(), R_OK) != 0)
            report.Error("error page " + path + ": " + Reason(errno) +
                         " (its answers fall back to the bare 503)");
    }
}

void CheckLogFolder(const char* what, const std::string& folder, CReport& report) {
    // An empty value logs into the current folder.
    std::string dir = folder.empty() ? "." : folder;
    // A missing log folder passes when the nearest existing folder above it is writable, because
    // start-up can then create it.
    int err = CanCreateIn(dir);
    if (err)
        report.Error(std::string(what) + " " + dir + ": " + Reason(err) + " (nothing is logged)");
    else
        report.Ok(std::string(what) + " " + dir +
                  (platform::IsDirectory(dir) ? "" : " is created at start"));
}

void CheckTrustedProxies(const platform::CAddressList& proxies, CReport& report) {
    if (proxies.strText.empty()) return;
    if (!proxies.strBad.empty()) {
        char text[4096];
        snprintf(text, sizeof text,
                 report.bEnglish ? core::en::kMsgBadTrustedProxy : core::kMsgBadTrustedProxy,
                 proxies.strText.c_str(), proxies.strBad.c_str());
        report.Error(text);
        return;
    }
    report.Ok("trusted proxies " + proxies.Dotted());
}

}  // namespace

int RunSettingsCheck(const std::string& settingsFile) {
    CMorvalenDoc::SetSettingsFile(settingsFile);
    std::string base = CMorvalenDoc::GetBaseFolder();
    CReport report;
    const std::string text = CheckSettingsFile(settingsFile, base, report);

    // Lines the server cannot use, and names and messages that are not
    // Shift_JIS (a reload refuses the first, warns about the second).
    if (!text.empty()) {
        const CSettingsNotes notes = CheckSettingsText(text, false, report.bEnglish);
        for (const CSettingsNote& n : notes.faults)
            report.Error(settingsFile + ":" + std::to_string(n.nLine) + ": " + n.text);
        for (const CSettingsNote& n : notes.warnings)
            report.Warning(settingsFile + ":" + std::to_string(n.nLine) + ": " + n.text);
    }
    platform::CIniFile ini;
    ini.ParseFile(text);
    const platform::CSettingValues values = ReadServerSettings(ini, base, false);

    bool bRunning = LockHeld(settingsFile);
    if (bRunning) report.Ok("a server runs on this settings file; its ports are not tried");
    CheckListener("web", "WebSrv", core::g_webPort.In(values), core::g_webAddress.In(values),
                  bRunning, report);
    // The web service starts first and keeps its port: the same port (on an
    // address that overlaps) fails the chat service.
    bool bOverlap = core::g_webAddress.In(values).empty() ||
                    core::g_chatAddress.In(values).empty() ||
                    core::g_webAddress.In(values) == core::g_chatAddress.In(values);
    if (chat::g_chatPort.In(values) == core::g_webPort.In(values) && bOverlap && !bRunning) {
        report.Error(CMorvalenDoc::DescribeListenFailure(chat::g_chatPort.In(values),
                                                         core::g_chatAddress.In(values), EADDRINUSE,
                                                         "ChatSrv", report.bEnglish));
    } else {
        CheckListener("chat", "ChatSrv", chat::g_chatPort.In(values),
                      core::g_chatAddress.In(values), bRunning, report);
    }

    std::string samples = CMorvalenDoc::GetSamplePagesFolder();
    CheckPages("web root", web::g_webRoot.In(values), "public_html", base, samples, report);
    CheckPages("system folder", web::g_systemDir.In(values), "system_html", base, samples, report);
    CheckErrorPages(web::g_systemDir.In(values), report);
    CheckLogFolder("access-log folder", core::g_httpLogDir.In(values), report);
    CheckLogFolder("chat-log folder", chat::g_chatLogDir.In(values), report);
    CheckTrustedProxies(net::g_trustedProxy.In(values), report);

    if (report.Errors() == 0)
        printf("settings %s: test is successful\n", settingsFile.c_str());
    else
        printf("settings %s: test failed (%d %s)\n", settingsFile.c_str(), report.Errors(),
               report.Errors() == 1 ? "fault" : "faults");
    fflush(stdout);
    return report.Errors() == 0 ? 0 : 1;
}

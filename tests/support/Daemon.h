// Test support: a temp folder, free loopback ports, the real morvalend
// started on them, and small blocking socket helpers with timeouts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <random>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace support {

// The server speaks English to the journal unless the locale is Japanese;
// the tests compare its messages in the window's (Japanese) texts, so every
// program they start gets a Japanese locale unless a test sets another.
inline const bool kJapaneseMessages = [] {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "ja_JP.UTF-8", 1);
    return true;
}();

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lower-case hexadecimal of bytes, for comparing binary names in messages.
inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What a shell command prints on its standard output.
inline std::string Capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/mvtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) abort();
        m_path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        // Folders made read-only by a test must still go.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A port that was free a moment ago. Taken below the ephemeral range, so the
// source port of some test's client connection cannot be handed out, and
// never twice in one process; parallel test processes pick at random.
inline int FreePort() {
    static std::set<int> s_given;
    static std::mt19937 s_rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                              static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 500; ++attempt) {
        int port = 20000 + static_cast<int>(s_rng() % 12000);
        if (s_given.count(port)) continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) {
            s_given.insert(port);
            return port;
        }
    }
    abort();
}

// Blocking connect to 127.0.0.1:port; -1 on failure. A receive buffer of
// rcvbuf bytes (set before connecting, so the window stays small) makes the
// server's queue fill instead of the kernel's.
inline int Connect(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads what arrives until the peer closes or timeoutMs passes without data.
inline std::string RecvAll(int fd, int timeoutMs = 5000) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads until out ends with / contains delim (kept in buffer); returns the
// text up to and including delim, leaving the rest in pending.
inline bool RecvUntil(int fd, const std::string& delim, std::string& pending, std::string& got,
                      int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t pos = pending.find(delim);
        if (pos != std::string::npos) {
            got = pending.substr(0, pos + delim.size());
            pending.erase(0, pos + delim.size());
            return true;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// True when the peer closed (or reset) the connection within timeoutMs.
inline bool WaitClosed(int fd, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

// True when the peer closed (or reset) the connection within timeoutMs;
// what arrived before the close is appended to pending.
inline bool ClosedKeeping(int fd, std::string& pending, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        pending.append(buf, static_cast<size_t>(n));
    }
    return false;
}

// One HTTP exchange: sends request, returns everything until close.
inline std::string HttpRaw(int port, const std::string& request, int timeoutMs = 5000) {
    int fd = Connect(port);
    if (fd < 0) return "";
    SendAll(fd, request);
    std::string reply = RecvAll(fd, timeoutMs);
    close(fd);
    return reply;
}

// The real morvalend in a temp folder. Settings: the two ports (free ones
// unless set), GetHostName=0 (getHostName), plus whatever extra text the
// test appends.
class Daemon {
public:
    Daemon() : webPort(FreePort()), chatPort(FreePort()) {
        while (chatPort == webPort) chatPort = FreePort();
    }
    ~Daemon() { Stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string Dir() const { return dir.path(); }
    std::string SettingsPath() const { return dir / "setting.ini"; }

    // Writes setting.ini: [WebSrv] Port, [ChatSrv] Port, [General] GetHostName
    // followed by extra (more sections: channels, or keys in new sections).
    void WriteSettings(const std::string& webExtra = "", const std::string& chatExtra = "",
                       const std::string& generalExtra = "", const std::string& extra = "") {
        m_settingsArgs = {webExtra, chatExtra, generalExtra, extra};
        m_bGenerated = true;
        std::string s = "[WebSrv]\nPort=" + std::to_string(webPort) + "\n" + webExtra +
                        "[ChatSrv]\nPort=" + std::to_string(chatPort) + "\n" + chatExtra +
                        "[General]\nGetHostName=" + std::to_string(getHostName) + "\n" +
                        generalExtra + extra;
        WriteFile(SettingsPath(), s);
    }

    // Starts morvalend (writes default settings first when none exist) and
    // waits until both services run (their caption, and both ports accept)
    // or the process prints a message. Settings made by WriteSettings move
    // to other ports and start again when a port turns out to be taken by
    // another test's server meanwhile.
    bool Start(bool waitForBoth = true, const std::vector<std::string>& extraArgs = {}) {
        if (access(SettingsPath().c_str(), F_OK) != 0) WriteSettings();
        for (int attempt = 0;; ++attempt) {
            int result = StartOnce(waitForBoth, extraArgs);
            if (result >= 0) return result == 1;
            if (!m_bGenerated || attempt >= 3) return false;
            Stop(SIGKILL);
            webPort = FreePort();
            chatPort = FreePort();
            WriteSettings(m_settingsArgs[0], m_settingsArgs[1], m_settingsArgs[2],
                          m_settingsArgs[3]);
        }
    }

    // 1 ready, 0 failed, -1 a port was taken (a message, no full start).
    int StartOnce(bool waitForBoth, const std::vector<std::string>& extraArgs) {
        std::string errPath = dir / "stderr.txt";
        // Gone before the fork: a retry must not read the last attempt's
        // port message before the child has made the file anew.
        unlink(errPath.c_str());
        pid = fork();
        if (pid == 0) {
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            if (nofile > 0) {
                rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
            }
            std::vector<std::string> args = wrapper;
            args.insert(args.end(), {MORVALEND_PATH, "--settings", SettingsPath()});
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid = -1;
                return 0;
            }
            std::string e = Stderr();
            if (!waitForBoth) {
                // Ready when the caption for the chat start was printed.
                if (std::count(e.begin(), e.end(), '\n') >= 2) return 1;
            } else if (e.find("Morvalen: ") != std::string::npos) {
                return -1;
            } else if ((e.find("Web:\xE7\xA8\xBC\xE5\x83\x8D\xE4\xB8\xAD   Chat:\xE7\xA8\xBC"
                               "\xE5\x83\x8D\xE4\xB8\xAD") != std::string::npos ||
                        e.find("Web:running   Chat:running") != std::string::npos) &&
                       Accepts(webPort) && Accepts(chatPort)) {
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    static bool Accepts(int port) {
        int fd = Connect(port);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    // SIGTERM and wait; returns the exit status (or -1 when not running).
    int Stop(int sig = SIGTERM) {
        if (pid <= 0) return exitStatus;
        kill(pid, sig);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return exitStatus;
    }

    bool Running() {
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return false;
        }
        return true;
    }

    std::string Stderr() const { return ReadFile(dir / "stderr.txt"); }

    // A server out of descriptors cannot open a report file: sanitizer
    // reports go to its stderr instead, where SanitizerReport() finds them.
    void SanitizersToStderr() {
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            std::string kept;
            if (const char* v = getenv(name)) {
                std::stringstream in(v);
                std::string opt;
                while (std::getline(in, opt, ':'))
                    if (!opt.empty() && opt.rfind("log_path=", 0) != 0) kept += opt + ":";
            }
            env[name] = kept + "log_path=stderr";
        }
    }
    // The first sanitizer report line in stderr, or "".
    std::string SanitizerReport() const {
        std::string e = Stderr();
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "runtime error:", "WARNING: ThreadSanitizer"}) {
            size_t at = e.find(mark);
            if (at != std::string::npos) return e.substr(at, e.find('\n', at) - at);
        }
        return "";
    }

    TempDir dir;
    // Set in the server's environment (TMPDIR, TZ, ...) before it starts.
    std::map<std::string, std::string> env;
    int webPort;
    int chatPort;
    int nofile = 0;  // descriptor limit of the server (soft and hard), 0: inherited
    int getHostName = 0;  // the GetHostName that WriteSettings writes
    // A command that runs the server (it ends in exec "$@", so the pid stays).
    std::vector<std::string> wrapper;
    pid_t pid = -1;
    int exitStatus = -1;

private:
    bool m_bGenerated = false;
    std::array<std::string, 4> m_settingsArgs;
};

}  // namespace support

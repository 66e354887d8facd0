// morvalenctl: the administration client of a running morvalend (or
// morvalen) over its control socket. It parses the command line, sends the
// request and prints the reply; the server does the work, through the same
// operations as the operator window.
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/CtlSearch.h"
#include "core/CommandLine.h"
#include "core/ControlServer.h"
#include "platform/ControlSocket.h"
#include "platform/Files.h"

namespace {

// What the packaged unit uses (StateDirectory= and RuntimeDirectory=).
constexpr const char* kUnitSettings = "/var/lib/morvalen/setting.ini";
constexpr const char* kUnitControl = "/run/morvalen/control";

const char* kUsage =
    "Usage: morvalenctl [--settings FILE] [--json] COMMAND\n"
    "Commands:\n"
    "  status                       both services, the version, the uptime, the channels\n"
    "  channels                     every channel: members, password, message\n"
    "  members [CHANNEL]            logged-in members: channel, name, address, login time\n"
    "  channel add NAME [--message TEXT] [--password | --password-stdin]\n"
    "  channel set NAME [--name NEW] [--message TEXT]\n"
    "                   [--password | --password-stdin | --no-password]\n"
    "  channel remove NAME          its members are logged off\n"
    "  web start|stop, chat start|stop\n"
    "  reload                       read the settings file again and apply it (SIGHUP)\n"
    "  search CHANNEL WORDS... [--since YYYY-MM-DD] [--limit N]\n"
    "                               the channel's chat logs, newest first (default 20)\n"
    "Options:\n"
    "  --settings FILE  the settings file of the server (default: as morvalend finds\n"
    "                   it; as root on a packaged system, the service's\n"
    "                   /var/lib/morvalen/setting.ini)\n"
    "  --json           print JSON instead of text\n"
    "  --password       read the password from the terminal, twice, without echo\n"
    "  --password-stdin read the password from the first line of standard input\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n";

int Usage(const std::string& why) {
    if (!why.empty()) fprintf(stderr, "morvalenctl: %s\n", why.c_str());
    fputs(kUsage, stderr);
    return kCtlUsage;
}

std::string ReadLine(FILE* in) {
    std::string line;
    for (int c; (c = fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// From the terminal, without echo; false when there is none.
bool AskPassword(const char* prompt, std::string& out) {
    FILE* tty = fopen("/dev/tty", "r+");
    if (!tty) return false;
    termios old{};
    bool bTerm = tcgetattr(fileno(tty), &old) == 0;
    if (bTerm) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fileno(tty), TCSANOW, &quiet);
    }
    fputs(prompt, tty);
    fflush(tty);
    out = ReadLine(tty);
    if (bTerm) tcsetattr(fileno(tty), TCSANOW, &old);
    fputs("\n", tty);
    fclose(tty);
    return true;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The reply's parts: status, text, JSON. False when it is not a reply.
bool Decode(const std::string& reply, int& status, std::string& text, std::string& json) {
    size_t nl = reply.find('\n');
    size_t nul = reply.find('\0');
    if (nl == std::string::npos || nul == std::string::npos || nl > nul || nl == 0) return false;
    status = atoi(reply.substr(0, nl).c_str());
    text = reply.substr(nl + 1, nul - nl - 1);
    json = reply.substr(nul + 1);
    return true;
}

// One request; false (with why) when no server answered.
bool Ask(const std::string& socketPath, const std::vector<std::string>& args, std::string& reply,
         std::string& why) {
    int fd = platform::ConnectUnix(socketPath);
    if (fd < 0) {
        why = strerror(errno);
        return errno == EACCES || errno == EPERM ? (why =
                                                        "permission denied: only root and the "
                                                        "server's own user may use " +
                                                        socketPath,
                                                    false)
                                                 : false;
    }
    std::string request;
    for (const std::string& a : args) request += a + '\0';
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = strerror(errno);
            close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 30000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            why = "the server did not answer";
            close(fd);
            return false;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string settings;
    bool bJson = false;
    enum class EPass { None, Ask, Stdin, Clear } pass = EPass::None;
    std::vector<std::string> words;
    std::string message, newName;
    bool bMessage = false, bNewName = false;
    std::string since, limit;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "--settings") {
            if (!value(settings)) return Usage("--settings needs a file");
        } else if (a.rfind("--settings=", 0) == 0) {
            settings = a.substr(11);
        } else if (a == "--json") {
            bJson = true;
        } else if (a == "--message") {
            if (!value(message)) return Usage("--message needs a text");
            bMessage = true;
        } else if (a.rfind("--message=", 0) == 0) {
            message = a.substr(10);
            bMessage = true;
        } else if (a == "--since" || a == "--limit") {
            if (!value(a == "--since" ? since : limit)) return Usage(a + " needs a value");
        } else if (a == "--name") {
            if (!value(newName)) return Usage("--name needs a name");
            bNewName = true;
        } else if (a == "--password" || a == "--password-stdin" || a == "--no-password") {
            if (pass != EPass::None)
                return Usage("give one of --password, --password-stdin, --no-password");
            pass = a == "--password"         ? EPass::Ask
                   : a == "--password-stdin" ? EPass::Stdin
                                             : EPass::Clear;
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "-V" || a == "--version") {
            printf("morvalenctl %s\n", MORVALEN_VERSION);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return Usage("unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) return Usage("a command is needed");

    std::vector<std::string> args;
    const std::string& cmd = words[0];
    const bool bChannel = cmd == "channel";
    auto expect = [&](size_t n) { return words.size() == n; };
    if ((cmd == "status" || cmd == "channels" || cmd == "reload") && expect(1)) {
        args = {cmd};
    } else if (cmd == "members" && words.size() <= 2) {
        args = {cmd};
        if (words.size() == 2) args.push_back("name=" + words[1]);
    } else if ((cmd == "web" || cmd == "chat") && expect(2) &&
               (words[1] == "start" || words[1] == "stop")) {
        args = {cmd + "-" + words[1]};
    } else if (bChannel && words.size() == 3 &&
               (words[1] == "add" || words[1] == "set" || words[1] == "remove")) {
        const std::string& sub = words[1];
        if (sub == "remove" && (bMessage || pass != EPass::None || bNewName))
            return Usage("channel remove takes no options");
        if (sub == "add" && (pass == EPass::Clear || bNewName))
            return Usage("channel add takes --message and --password or --password-stdin");
        args = {"channel-" + sub, "name=" + words[2]};
        if (bNewName) {
            if (newName.empty()) return Usage("--name needs a name");
            args.push_back("newname=" + newName);
        }
        if (bMessage) args.push_back("message=" + message);
    } else if (cmd == "search" && words.size() >= 3) {
        args = {"search-files", "name=" + words[1]};
    } else {
        return Usage(words.size() > 1 || bChannel ? "bad arguments for " + cmd
                                                  : "unknown command " + cmd);
    }
    int nSince = 0;
    size_t nLimit = 0;
    if (cmd != "search" && (!since.empty() || !limit.empty()))
        return Usage("--since and --limit belong to search");
    if (std::string why = CheckSearchOptions(since, limit, nSince, nLimit); !why.empty())
        return Usage(why);
    if (!bChannel && (bMessage || pass != EPass::None || bNewName))
        return Usage("--message, --name and the password options belong to channel add and set");

    // The server to ask: the packaged service's for root without --settings,
    // else the server as morvalend finds its file.
    std::string socketPath;
    if (settings.empty() && geteuid() == 0 &&
        (Exists(kUnitControl) || platform::ExecutableDir() == "/usr/sbin/")) {
        settings = kUnitSettings;
        socketPath = kUnitControl;
    }
    if (settings.empty()) {
        bool bHome = false;
        settings = DefaultSettingsFile(bHome);
    }
    if (settings[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) settings = std::string(cwd) + "/" + settings;
    }
    if (socketPath.empty()) {
        socketPath = DefaultControlPath(settings);
        if (!Exists(socketPath) && Exists(kUnitControl) &&
            RealPath(settings) == RealPath(kUnitSettings))
            socketPath = kUnitControl;
    }
    if (!Exists(socketPath)) {
        fprintf(stderr, "morvalenctl: no server is running for %s\n", settings.c_str());
        return kCtlRefused;
    }

    if (pass == EPass::Ask) {
        std::string first, second;
        if (!AskPassword("Password: ", first) || !AskPassword("Again: ", second)) {
            fprintf(stderr,
                    "morvalenctl: no terminal to ask the password on (use --password-stdin)\n");
            return kCtlRefused;
        }
        if (first != second) {
            fprintf(stderr, "morvalenctl: the two passwords do not match\n");
            return kCtlRefused;
        }
        args.push_back("password=" + first);
    } else if (pass == EPass::Stdin) {
        args.push_back("password=" + ReadLine(stdin));
    } else if (pass == EPass::Clear) {
        args.push_back("nopassword");
    }

    std::string reply, why;
    if (!Ask(socketPath, args, reply, why)) {
        if (why.rfind("permission denied", 0) == 0)
            fprintf(stderr, "morvalenctl: %s\n", why.c_str());
        else
            fprintf(stderr, "morvalenctl: no server is running for %s (%s: %s)\n", settings.c_str(),
                    socketPath.c_str(), why.c_str());
        return kCtlRefused;
    }
    int status = kCtlRefused;
    std::string text, json;
    if (!Decode(reply, status, text, json)) {
        fprintf(stderr, "morvalenctl: %s gave no reply\n", socketPath.c_str());
        return kCtlRefused;
    }
    if (cmd == "search" && status == kCtlOk)
        return PrintSearch(text, std::vector<std::string>(words.begin() + 2, words.end()), nSince,
                           nLimit, bJson);
    if (bJson) {
        printf("%s\n", json.c_str());
    } else if (!text.empty()) {
        FILE* out = status == kCtlOk ? stdout : stderr;
        if (status != kCtlOk) fputs("morvalenctl: ", out);
        fputs(text.c_str(), out);
        if (text.back() != '\n') fputc('\n', out);
    }
    return status;
}

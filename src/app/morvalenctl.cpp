// morvalenctl: the administration client of a running morvalend (or
// morvalen) over its control socket. It parses the command line, sends the
// request and prints the reply; the server does the work, through the same
// operations as the operator window.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "core/AdminTexts.h"
#include "core/Backup.h"
#include "core/CommandLine.h"
#include "core/ControlServer.h"
#include "platform/ControlSocket.h"
#include "platform/Files.h"

namespace {

// What the packaged unit uses (StateDirectory= and RuntimeDirectory=).
constexpr const char* kUnitSettings = "/var/lib/morvalen/setting.ini";
// Its presence also tells main that the packaged service is in use here. Besides the default for
// root, it is the fallback when the settings path resolves to kUnitSettings.
constexpr const char* kUnitControl = "/run/morvalen/control";

// Goes to stdout with exit 0 for --help, but to stderr from Usage(), so a script that reads stdout
// never takes it for a reply.
const char* kUsage =
    "Usage: morvalenctl [--settings FILE] [--json] COMMAND\n"
    "Commands:\n"
    "  status                       both services, the version, the uptime, the channels\n"
    "                               (exit 1 when a service that should run does not)\n"
    "  metrics                      counters and gauges in the Prometheus text format\n"
    "  backup FILE                  one archive (tar) of the settings, channels, chat logs,\n"
    "                               shares and pages, taken while the server runs; put\n"
    "                               it back with morvalend --restore FILE\n"
    "  channels                     every channel: members, password, message\n"
    "  members [CHANNEL]            logged-in members: channel, name, address, login time\n"
    "  channel add NAME [--message TEXT] [--password | --password-stdin]\n"
    "  channel set NAME [--name NEW] [--message TEXT]\n"
    "                   [--password | --password-stdin | --no-password]\n"
    "  channel remove NAME          its members are logged off\n"
    "  shares [CHANNEL]             shared files: channel, member, name, size, time, id\n"
    "  share remove ID              deletes one; its address then answers 404\n"
    "  web start|stop, chat start|stop\n"
    "  kick CHANNEL NAME [--reason TEXT]   log a member off (it may log in again)\n"
    "  ban CHANNEL|--all NAME|ADDRESS [--for 10m|2h|1d] [--reason TEXT]\n"
    "                               refuse a name or an address at login (members it\n"
    "                               covers are logged off); without --for, until lifted\n"
    "  bans                         the bans in force\n"
    "  unban CHANNEL|--all NAME|ADDRESS\n"
    "  announce [CHANNEL|--all] TEXT   a message from the server to every member\n"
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
    "  --no-password    remove the channel's password (an empty one is refused)\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n";

// Returns the exit status so that main can write "return Usage(...)". why may quote an argument as
// typed, hence the escaping; an empty why prints the usage text alone.
int Usage(const std::string& why) {
    if (!why.empty()) fprintf(stderr, "morvalenctl: %s\n", EscapeForTerminal(why, false).c_str());
    fputs(kUsage, stderr);
    return kCtlUsage;
}

// Stops at a newline or the end of input and drops the newline and one carriage return before it:
// "abc\r\n" gives "abc". Input that ends at once gives an empty string, which main refuses as a
// password.
std::string ReadLine(FILE* in) {
    std::string line;
    for (int c; (c = fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// From the terminal, without echo; false when there is none.
bool AskPassword(const char* prompt, std::string& out) {
    // The terminal itself, not stdin, so the prompt still works when stdin or stdout is
    // redirected.
    FILE* tty = fopen("/dev/tty", "r+");
    if (!tty) return false;
    termios old{};
    // Echo is changed, and later put back, only if the old state could be read; otherwise there
    // would be nothing to restore.
    bool bTerm = tcgetattr(fileno(tty), &old) == 0;
    if (bTerm) {
        termios quiet = old;
        // Only the echo goes; line mode stays, so the user can still correct typing before Enter.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fileno(tty), TCSANOW, &quiet);
    }
    fputs(prompt, tty);
    // The prompt has no newline and would otherwise wait in the buffer; switching an update stream
    // from writing to reading needs the flush as well.
    fflush(tty);
    out = ReadLine(tty);
    if (bTerm) tcsetattr(fileno(tty), TCSANOW, &old);
    fputs("\n", tty);
    fclose(tty);
    return true;
}

// Whether a path can be seen: present, absent, or behind a folder we may
// not enter.
enum class EReach { Present, Absent, Denied };

// stat needs no rights on the file itself, only search rights on the folders above it. Present
// therefore doesn't promise that a connection is allowed: Ask can still return Denied. Errors
// other than the two permission ones count as Absent.
EReach Probe(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return EReach::Present;
    return errno == EACCES || errno == EPERM ? EReach::Denied : EReach::Absent;
}

// Lets two spellings of a path, say one through a symbolic link, compare equal. A path that can't
// be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// "/run/morvalen/control" gives "/run/morvalen", then "/run", then "/"; a bare "control" gives
// ".". Both "/" and "." give themselves, and Keeper ends its climb on them.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Our own texts name paths and arguments as they are, but never let one
// carry a terminal command.
std::string Shown(const std::string& text) { return EscapeForTerminal(text, false); }

// Who may use path: the owner of the socket, or else of the nearest folder
// above it that can be seen (the one that keeps others out).
uid_t Keeper(const std::string& path) {
    struct stat st {};
    // If /run/morvalen lets us not enter, stat fails on the socket but succeeds on the folder,
    // whose owner is then the answer. Without the stop at "/" or "." the climb would never end;
    // root is the answer when nothing could be seen.
    for (std::string at = path;; at = FolderOf(at)) {
        if (stat(at.c_str(), &st) == 0) return st.st_uid;
        if (at == "/" || at == ".") return 0;
    }
}

// Serves both places where access can fail: the probe before connecting and the connection itself.
// The user's name is added only when the keeper isn't root, since root is named anyway.
int PermissionDenied(const std::string& socketPath) {
    const uid_t keeper = Keeper(socketPath);
    if (keeper == 0)
        fprintf(stderr, "morvalenctl: permission denied: only root may use %s (try sudo)\n",
                Shown(socketPath).c_str());
    else
        fprintf(stderr,
                "morvalenctl: permission denied: only root and the server's user %s may use %s "
                "(try sudo)\n",
                Shown(platform::UserName(keeper)).c_str(), Shown(socketPath).c_str());
    return kCtlRefused;
}

// Whether uid may be the server's: root, we ourselves, the owner of the
// settings file, or the owner of the socket's folder when only root could
// have made that folder for it (a service's RuntimeDirectory). Anyone else
// could have put a socket of its own where the server's should be.
bool IsServersUser(uid_t uid, const std::string& settings, const std::string& socketPath) {
    if (uid == 0 || uid == geteuid()) return true;
    struct stat st {};
    if (stat(settings.c_str(), &st) == 0 && st.st_uid == uid) return true;
    const std::string folder = FolderOf(socketPath);
    struct stat parent {};
    // Neither the folder nor its parent may be writable by group or others (022), and the parent
    // must be root's. /run/morvalen of the service's user with mode 0755 under root's /run passes;
    // a folder made in /tmp fails, as mode 1777 has the 022 bits. RealPath makes this the parent
    // of the real folder and not of a link to it.
    return stat(folder.c_str(), &st) == 0 && st.st_uid == uid && !(st.st_mode & 022) &&
           stat(FolderOf(RealPath(folder)).c_str(), &parent) == 0 && parent.st_uid == 0 &&
           !(parent.st_mode & 022);
}

// The reply's fields: status, text, JSON. False when it is not a reply.
bool Decode(const std::string& reply, int& status, std::string& text, std::string& json) {
    // The outputs are written only when the whole reply has passed. The status must be one to
    // three digits, so "-1", "1234" and an empty field are refused and atoi can't overflow.
    std::vector<std::string> fields;
    if (!platform::DecodeFields(reply, fields) || fields.size() != 3 || fields[0].empty() ||
        fields[0].size() > 3 || fields[0].find_first_not_of("0123456789") != std::string::npos)
        return false;
    status = atoi(fields[0].c_str());
    text = fields[1];
    json = fields[2];
    return true;
}

// Answered means only that the server closed the connection; whether a whole reply came is for
// Decode to say. For the others why is filled: the system's error text for NoServer and Denied,
// the user's name for NotTheServer, a fixed text for NoReply.
enum class EAsk { Answered, NoServer, Denied, NotTheServer, NoReply };

// One request to the server at socketPath. Nothing is sent before the
// listener is known to be the server's (why names it otherwise).
EAsk Ask(const std::string& socketPath, const std::string& settings,
         const std::vector<std::string>& args, std::string& reply, std::string& why) {
    int fd = platform::ConnectUnix(socketPath);
    if (fd < 0) {
        why = strerror(errno);
        return errno == EACCES || errno == EPERM ? EAsk::Denied : EAsk::NoServer;
    }
    // Minus one is no user's id, so a value that was never filled in can't pass for root or for
    // us.
    uid_t peer = static_cast<uid_t>(-1);
    // A peer whose user can't be learned is treated like a wrong one. The test must stay ahead of
    // the send, as the request may hold a password.
    if (!platform::PeerUid(fd, peer) || !IsServersUser(peer, settings, socketPath)) {
        why = platform::UserName(peer);
        close(fd);
        return EAsk::NotTheServer;
    }
    const std::string request = platform::EncodeFields(args);
    size_t off = 0;
    while (off < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
        // program before the server's refusal could be read. send may take only part of the
        // request, so off marks where to go on.
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A server that refuses us answers at once and closes: read it.
        if (n < 0) break;
        off += static_cast<size_t>(n);
    }
    // Closes our sending side only: the server sees the end of the request, and the reply can
    // still come in.
    shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 30 seconds hold for each wait, not for the whole reply: every piece that arrives
        // starts them anew. Zero is the timeout and a negative result an error; both end as
        // NoReply.
        int r = poll(&p, 1, 30000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            why = "the server did not answer";
            close(fd);
            return EAsk::NoReply;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // The reply has no length to wait for here: the server's close ends it. A read error stops
        // the loop too, and a reply cut short is left for Decode to refuse.
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return EAsk::Answered;
}

}  // namespace

// Runs in a fixed order: read the options and words, turn them into request fields, find the
// socket, ask for a password, send, print. Bad usage is thus reported before any server is looked
// for, and nobody types a password when there is no socket to send it to.
int main(int argc, char** argv) {
    std::string settings;
    bool bJson = false;
    // One variable for three options keeps them exclusive; giving the same one twice is refused
    // too.
    enum class EPass { None, Ask, Stdin, Clear } pass = EPass::None;
    std::vector<std::string> words;
    std::string message, newName, reason, duration;
    // Flags beside the strings tell an empty value from an absent option: --message "" is sent as
    // "message=", while no --message sends nothing. --since and --limit have no flag, so an empty
    // value counts as not given.
    bool bMessage = false, bNewName = false, bReason = false, bFor = false, bAll = false;
    std::string since, limit;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as it stands and moves i past it, even if it looks like an
        // option: "--message --json" sets the message to "--json". False only when no argument is
        // left.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "--settings") {
            if (!value(settings)) return Usage("--settings needs a file");
        } else if (a.rfind("--settings=", 0) == 0) {
            // 11 is the length of "--settings="; in the same way 10 below is that of "--message=".
            settings = a.substr(11);
        } else if (a == "--json") {
            bJson = true;
        } else if (a == "--message") {
            if (!value(message)) return Usage("--message needs a text");
            bMessage = true;
        } else if (a.rfind("--message=", 0) == 0) {
            message = a.substr(10);
            bMessage = true;
        } else if (a == "--reason") {
            if (!value(reason)) return Usage("--reason needs a text");
            bReason = true;
        } else if (a == "--for") {
            if (!value(duration)) return Usage("--for needs a duration (10m, 2h, 1d)");
            bFor = true;
        } else if (a == "--all") {
            bAll = true;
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
            // Help and version answer as soon as they are met, so arguments after them are not
            // looked at.
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "-V" || a == "--version") {
            printf("morvalenctl %s\n", MORVALEN_VERSION);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            // A lone "-" is a word, but "--" ends up here: there is no end-of-options mark, so a
            // channel or member name starting with "-" can't be given as a word.
            return Usage("unknown option " + a);
        } else {
            // Options may stand before, between or after the words; only the order of the words
            // counts.
            words.push_back(a);
        }
    }
    if (words.empty()) return Usage("a command is needed");

    // The request: the server's name for the command first, then "key=value" fields or bare flags
    // such as "all". Each branch below checks the number of words before it indexes them.
    std::vector<std::string> args;
    // A reference into words, which must not be changed from here on.
    const std::string& cmd = words[0];
    const bool bChannel = cmd == "channel";
    auto expect = [&](size_t n) { return words.size() == n; };
    if ((cmd == "status" || cmd == "channels" || cmd == "reload" || cmd == "metrics") &&
        expect(1)) {
        args = {cmd};
    } else if (cmd == "backup" && expect(2)) {
        // The file name isn't sent; words[1] is used further down, when the reply has come.
        args = {cmd};
    } else if (cmd == "members" && words.size() <= 2) {
        args = {cmd};
        if (words.size() == 2) args.push_back("name=" + words[1]);
    } else if (cmd == "shares" && words.size() <= 2) {
        args = {cmd};
        if (words.size() == 2) args.push_back("name=" + words[1]);
    } else if (cmd == "share" && expect(3) && words[1] == "remove") {
        args = {"share-remove", "id=" + words[2]};
    } else if ((cmd == "web" || cmd == "chat") && expect(2) &&
               (words[1] == "start" || words[1] == "stop")) {
        // Two words become one command: "web start" is sent as "web-start".
        args = {cmd + "-" + words[1]};
    } else if (cmd == "kick" && expect(3) && !bAll && !bFor) {
        args = {cmd, "channel=" + words[1], "name=" + words[2]};
        if (bReason) args.push_back("reason=" + reason);
    } else if ((cmd == "ban" || cmd == "unban") && expect(bAll ? 2 : 3) &&
               (cmd == "ban" || (!bFor && !bReason))) {
        // With --all the channel word falls away, so two words are expected instead of three and
        // the target is the last word either way. "ban --all bob" sends ban, all, target=bob; "ban
        // room bob --for 2h" sends ban, channel=room, target=bob, for=2h.
        args = {cmd};
        args.push_back(bAll ? std::string("all") : "channel=" + words[1]);
        args.push_back("target=" + words.back());
        if (bFor) args.push_back("for=" + duration);
        if (bReason) args.push_back("reason=" + reason);
    } else if (cmd == "bans" && expect(1) && !bAll) {
        args = {cmd};
    } else if (cmd == "announce" && (bAll ? expect(2) : words.size() == 2 || words.size() == 3) &&
               !bFor && !bReason) {
        // With two words --all is implied: "announce hello" sends all and text=hello, "announce
        // room hello" sends channel=room and text=hello. The text is one argument, so a text with
        // spaces has to be quoted in the shell.
        args = {cmd};
        if (words.size() == 3) args.push_back("channel=" + words[1]);
        if (bAll || words.size() == 2) args.push_back("all");
        args.push_back("text=" + words.back());
    } else if (bChannel && words.size() == 3 &&
               (words[1] == "add" || words[1] == "set" || words[1] == "remove")) {
        const std::string& sub = words[1];
        if (sub == "remove" && (bMessage || pass != EPass::None || bNewName))
            return Usage("channel remove takes no options");
        if (sub == "add" && (pass == EPass::Clear || bNewName))
            return Usage("channel add takes --message and --password or --password-stdin");
        // The password field is not added here but after the socket has been found.
        args = {"channel-" + sub, "name=" + words[2]};
        if (bNewName) {
            if (newName.empty()) return Usage("--name needs a name");
            args.push_back("newname=" + newName);
        }
        if (bMessage) args.push_back("message=" + message);
    } else if (cmd == "search" && words.size() >= 3) {
        // Only the channel goes to the server. The search words, --since and --limit are applied
        // on this side by PrintSearch.
        args = {"search-files", "name=" + words[1]};
    } else {
        return Usage(words.size() > 1 || bChannel ? "bad arguments for " + cmd
                                                  : "unknown command " + cmd);
    }
    // The branches above don't all look at every option; these checks catch one that would
    // otherwise be dropped silently, such as --reason with status.
    if (!(cmd == "kick" || cmd == "ban") && bReason)
        return Usage("--reason belongs to kick and ban");
    if (cmd != "ban" && bFor) return Usage("--for belongs to ban");
    if (!(cmd == "ban" || cmd == "unban" || cmd == "announce") && bAll)
        return Usage("--all belongs to ban, unban and announce");
    int nSince = 0;
    size_t nLimit = 0;
    if (cmd != "search" && (!since.empty() || !limit.empty()))
        return Usage("--since and --limit belong to search");
    // Called for every command, but the check above leaves both strings empty unless this is a
    // search. It also fills nSince and nLimit for PrintSearch.
    if (std::string why = CheckSearchOptions(since, limit, nSince, nLimit); !why.empty())
        return Usage(why);
    if (!bChannel && (bMessage || pass != EPass::None || bNewName))
        return Usage("--message, --name and the password options belong to channel add and set");

    // The server to ask: the packaged service's for root without --settings,
    // else the server as morvalend finds its file.
    std::string socketPath;
    // Noted before settings gets its default below, because the hint about the system's service
    // further down is only for callers who named no file.
    const bool bDefault = settings.empty();
    if (bDefault && geteuid() == 0 &&
        (Probe(kUnitControl) == EReach::Present || platform::ExecutableDir() == "/usr/sbin/")) {
        // Both paths are set together, so the search for a file and a socket below is skipped. A
        // stopped service is then reported as such instead of another server being asked.
        settings = kUnitSettings;
        socketPath = kUnitControl;
    }
    if (settings.empty()) {
        bool bHome = false;
        settings = DefaultSettingsFile(bHome);
    }
    // A relative path is made absolute before the socket's path is derived from it: "a.ini" in
    // /srv becomes "/srv/a.ini". If getcwd fails, it stays relative.
    if (settings[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) settings = std::string(cwd) + "/" + settings;
    }
    if (socketPath.empty()) {
        socketPath = DefaultControlPath(settings);
        // The unit's socket takes over only if the derived one isn't visible and both settings
        // paths lead to the same file, as with --settings /var/lib/morvalen/setting.ini. Not
        // Absent, rather than Present, because a user kept out of /run/morvalen should be told of
        // the permission, not that no server runs.
        if (Probe(socketPath) != EReach::Present && Probe(kUnitControl) != EReach::Absent &&
            RealPath(settings) == RealPath(kUnitSettings))
            socketPath = kUnitControl;
    }
    const EReach reach = Probe(socketPath);
    if (reach == EReach::Denied) return PermissionDenied(socketPath);
    if (reach == EReach::Absent) {
        fprintf(stderr, "morvalenctl: no server is running for %s\n", Shown(settings).c_str());
        // An admin who forgot sudo on a system where the service runs.
        if (bDefault && geteuid() != 0 && Probe(kUnitControl) != EReach::Absent) {
            // keeper is 0 when only root has access; the two optional parts of the message then
            // stay empty.
            const uid_t keeper = Keeper(kUnitControl);
            fprintf(stderr,
                    "morvalenctl: the system's service listens on %s, which only root%s%s may "
                    "use (try sudo)\n",
                    kUnitControl, keeper ? " and its user " : "",
                    keeper ? Shown(platform::UserName(keeper)).c_str() : "");
        }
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
    // An empty password would be a password that no login asks for.
    if (pass == EPass::Ask || pass == EPass::Stdin) {
        // Relies on the password being the last field added, so this check has to come before
        // "lang=en" is appended.
        if (args.back() == "password=") {
            fprintf(stderr,
                    "morvalenctl: the password is empty; to remove a channel's password, use "
                    "--no-password\n");
            return kCtlRefused;
        }
    }
    // The server's own messages in the language of our texts.
    if (!core::IsJapaneseLocale()) args.push_back("lang=en");

    std::string reply, why;
    switch (Ask(socketPath, settings, args, reply, why)) {
        case EAsk::Answered:
            break;
        case EAsk::Denied:
            return PermissionDenied(socketPath);
        case EAsk::NotTheServer:
            fprintf(stderr,
                    "morvalenctl: %s is held by user %s, who is neither root nor the server's "
                    "user; nothing was sent\n",
                    Shown(socketPath).c_str(), Shown(why).c_str());
            return kCtlRefused;
        case EAsk::NoServer:
        // A socket file can outlast its server: Probe sees it, but the connection is refused. why
        // tells that case from a server that accepted and then stayed silent.
        case EAsk::NoReply:
            fprintf(stderr, "morvalenctl: no server is running for %s (%s: %s)\n",
                    Shown(settings).c_str(), Shown(socketPath).c_str(), why.c_str());
            return kCtlRefused;
    }
    int status = kCtlRefused;
    std::string text, json;
    // Also reached with an empty reply, when the server closed without a word. status keeps its
    // refused value until Decode sets it.
    if (!Decode(reply, status, text, json)) {
        fprintf(stderr, "morvalenctl: %s gave no reply\n", Shown(socketPath).c_str());
        return kCtlRefused;
    }
    // The server names its files; the archive is written here, with the
    // caller's rights, where the caller asked.
    if (cmd == "backup" && status == kCtlOk) {
        std::string summary;
        // On success text holds the list of files and not a message, so it goes to the archive
        // writer and isn't printed. The exit status is that of the writing.
        const bool ok = WriteBackupArchive(text, words[1], summary);
        fprintf(ok ? stdout : stderr, "%s%s\n", ok ? "" : "morvalenctl: ", summary.c_str());
        return ok ? kCtlOk : kCtlRefused;
    }
    if (cmd == "search" && status == kCtlOk)
        return PrintSearch(text, std::vector<std::string>(words.begin() + 2, words.end()), nSince,
                           nLimit, bJson);
    // JSON goes to stdout for refusals as well; the exit status tells them apart.
    if (bJson) {
        printf("%s\n", json.c_str());  // controls come escaped; exact otherwise
    } else if (!text.empty()) {
        // The server escaped every value; this keeps any other text it
        // passes on (a message of its own) from reaching the terminal raw.
        text = EscapeForTerminal(text, true);
        // status reports a service down by its exit status alone.
        const bool bReport = status == kCtlOk || cmd == "status";
        FILE* out = bReport ? stdout : stderr;
        if (!bReport) fputs("morvalenctl: ", out);
        fputs(text.c_str(), out);
        if (text.back() != '\n') fputc('\n', out);
    }
    // The server's own status becomes the exit status, which is how status can report a service
    // that is down.
    return status;
}

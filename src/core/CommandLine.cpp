/*
 * Turns argv into a CCommandLine that start-up can act on, and composes the help text. Parse walks
 * the arguments once and stores what it reads in the struct. Only after the loop does it fill in
 * the default settings file, make the paths absolute and derive the control socket from the
 * settings path, so the order of those steps matters. nExit is the way out: it is left alone when
 * the program should go on, and becomes 0 after help or version and 2 after an argument error.
 * HelpText needs the finished settings path, since its defaults and its list of files are worked
 * out from it.
 */
#include "core/CommandLine.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ControlServer.h"
#include "core/MorvalenDoc.h"
#include "core/Settings.h"
#include "platform/Files.h"

namespace {

// Only an absolute value counts; an unset, empty or relative variable is passed over for the next
// source. After XDG_CONFIG_HOME and HOME comes the home folder in the password database, and with
// no entry there the result is plain /.config.
std::string ConfigHome() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    const passwd* pw = getpwuid(getuid());
    return std::string(pw && pw->pw_dir ? pw->pw_dir : "") + "/.config";
}

// "--name VALUE" or "--name=VALUE" at argv[i]; null when it is not that
// option (i moves past a separate value).
const char* OptionValue(int argc, char** argv, int& i, const char* name) {
    // The byte after the matched name decides: '=' gives the rest of the same argument, the end of
    // the string takes the next argument. So "--door-pings 5" is no match, and "--door-ping" as
    // the last argument gives null and ends in Parse as an unknown argument. Nothing after '='
    // gives an empty string, not null.
    size_t len = strlen(name);
    if (strncmp(argv[i], name, len) != 0) return nullptr;
    if (argv[i][len] == '=') return argv[i] + len + 1;
    if (argv[i][len] == '\0' && i + 1 < argc) return argv[++i];
    return nullptr;
}

// Positive seconds, fractions allowed, at most a day; false for anything else.
bool ParseSeconds(const char* text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    double seconds = strtod(text, &end);
    // Written as !(seconds > 0) so that NaN is turned down as well; seconds <= 0 would let it
    // through.
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) return false;
    // Adding 0.5 rounds to the nearest millisecond: 1.5 gives 1500. A value such as 0.0004 is
    // above zero yet comes to 0 ms, which the return below refuses.
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    return out.count() > 0;
}

// Keeps the slash, so that a name can be appended directly: /srv/m/setting.ini gives /srv/m/.
std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

}  // namespace

std::string DefaultSettingsFile(bool& bInConfigHome) {
    std::string exe = platform::ExecutableDir();
    // Write permission alone is not enough: making a file in a folder needs search permission too.
    bInConfigHome = access(exe.c_str(), W_OK | X_OK) != 0;
    if (!bInConfigHome) return exe + "setting.ini";
    return ConfigHome() + "/morvalen/setting.ini";
}

void CCommandLine::Parse(int argc, char** argv, const char* program) {
    bool bHelp = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        if ((value = OptionValue(argc, argv, i, "--door-ping")) ||
            (value = OptionValue(argc, argv, i, "--door-timeout"))) {
            // arg still points at the option itself even when OptionValue has moved i on to the
            // value, so its first 11 characters tell the two options apart.
            bool bPing = !strncmp(arg, "--door-ping", 11);
            if (!ParseSeconds(value, bPing ? doorPing : doorTimeout)) {
                fprintf(stderr, "%s: '%s' is no number of seconds (try --help)\n", program, value);
                nExit = 2;
                return;
            }
        } else if (!strcmp(arg, "--settings") && i + 1 < argc) {
            strSettings = argv[++i];
        } else if (!strncmp(arg, "--settings=", 11)) {
            strSettings = arg + 11;
        } else if (!strcmp(arg, "--control") && i + 1 < argc) {
            strControl = argv[++i];
        } else if (!strncmp(arg, "--control=", 10)) {
            strControl = arg + 10;
        } else if ((value = OptionValue(argc, argv, i, "--restore"))) {
            strRestore = value;
        } else if (!strcmp(arg, "--require-all")) {
            bRequireAll = true;
        } else if (!strcmp(arg, "--check")) {
            bCheck = true;
        } else if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            // Only noted here, so that a --settings after --help still shapes the paths the help
            // shows, and a bad argument after it still ends with status 2. --version ends the
            // parse at once.
            bHelp = true;
        } else if (!strcmp(arg, "-V") || !strcmp(arg, "--version")) {
            printf("Morvalen %s\n", MORVALEN_VERSION);
            nExit = 0;
            return;
        } else {
            fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", program, arg);
            nExit = 2;
            return;
        }
    }
    // An empty "--settings=" lands here too. bDefaultInConfigHome can change only in this case, so
    // a path given on the command line leaves it false.
    if (strSettings.empty()) strSettings = DefaultSettingsFile(bDefaultInConfigHome);
    // The base folder is the settings file's folder: make it absolute.
    if (strSettings[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) strSettings = std::string(cwd) + "/" + strSettings;
    }
    // Derived after the settings path was made absolute, so that the default socket sits beside
    // that file whatever folder the program was started from.
    if (strControl.empty()) strControl = DefaultControlPath(strSettings);
    if (strControl[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) strControl = std::string(cwd) + "/" + strControl;
    }
    if (bHelp) {
        fputs(HelpText(program, strSettings).c_str(), stdout);
        nExit = 0;
    }
}

std::string HelpText(const char* program, const std::string& settingsFile) {
    std::string p = program;
    std::string base = FolderOf(settingsFile);
    std::string samples = CMorvalenDoc::GetSamplePagesFolder();
    if (samples.empty()) samples = platform::ExecutableDir() + "../share/morvalen/ (none there)";
    std::string out;
    out += "Usage: " + p + " [--settings FILE] [--control SOCKET] [--check]\n";
    // As many blanks as the program name is long, so that the options line up under those of the
    // first usage line.
    out += "       " + std::string(p.size(), ' ') + " [--require-all]\n";
    out += "       " + p + " [--settings FILE] --restore ARCHIVE\n";
    out += "       " + std::string(p.size(), ' ') + " [--door-ping SECONDS]\n";
    out += "       " + std::string(p.size(), ' ') + " [--door-timeout SECONDS]\n";
    out += "       " + p + " -h|--help | -V|--version\n";
    // The exact name "morvalend" picks the windowless wording here and in the exit status lines
    // further down; any other name gets the wording for the operator window.
    out += p == "morvalend" ? "Runs the Morvalen chat and web server without a window.\n"
                            : "Runs the Morvalen chat and web server with its operator window.\n";
    out +=
        "\n"
        "Options:\n"
        "  --settings FILE  the settings file; its folder is the base folder (default:\n"
        "                   setting.ini beside the program when that folder is writable,\n"
        "                   else $XDG_CONFIG_HOME/morvalen/setting.ini)\n"
        "  --control SOCKET the control socket of morvalenctl (default: FILE.sock\n"
        "                   beside the settings file)\n"
        "  --check          read the settings as the server would, report what would\n"
        "                   fail, exit 0 (all well) or 1 without listening\n"
        "  --require-all    exit 3 at start unless both services listen (default: run\n"
        "                   while one does)\n"
        "  --restore ARCHIVE\n"
        "                   put a backup of morvalenctl backup back for FILE, whose\n"
        "                   folder holds no settings file yet, and exit\n"
        "  --door-ping SECONDS\n"
        "                   ping a browser member (the WebSocket door) that has been\n"
        "                   silent this long (default 30)\n"
        "  --door-timeout SECONDS\n"
        "                   close a browser member silent this long (default 60)\n"
        "  -h, --help       show this help\n"
        "  -V, --version    show the version\n"
        "\n";
    out += "Settings file: " + settingsFile + "\n";
    out += "Keys and their defaults ([section] key=default):\n";
    out += DescribeServerSettings(base);
    out +=
        "  Every other section is a channel: MSG (its message), PASS (password digest).\n"
        "  The file is read at start; every change the server makes (the window,\n"
        "  morvalenctl) is saved at once, and a file edited meanwhile is never\n"
        "  overwritten: apply an edit with SIGHUP (morvalenctl reload).\n"
        "\n"
        "Files:\n";
    out += "  " + settingsFile + ".lock\n";
    out += "        held while a server runs on the settings file\n";
    out += "  " + DefaultControlPath(settingsFile) + "\n";
    out += "        the control socket of morvalenctl(8) (unless --control)\n";
    out += "  " + base + "public_html/, " + base + "system_html/\n";
    out += "        pages; a missing one is made at start from the sample pages\n";
    out += "        (" + samples + ")\n";
    out +=
        "  <WebSrv Log>YY_MMDD_HHMM.txt\n"
        "        access log, one per start of the web service (local time)\n"
        "  <ChatSrv Log><channel>_YY_MMDD_HHMM.txt\n"
        "        chat log, one per channel and run\n"
        "\n"
        "Signals:\n"
        "  SIGTERM, SIGINT  stop both services, save the settings, exit 0\n"
        "  SIGHUP           read the settings file again and apply what changed; start\n"
        "                   new access-log and chat-log files\n"
        "\n"
        "Exit status: 0 after an orderly stop; 1 when another server holds the lock,\n"
        "the lock cannot be taken, ";
    out += p == "morvalend" ? "neither service could start,\n" : "\n";
    out += "or --check found a fault; 2 for an unknown argument";
    out += p == "morvalend" ? "; 3 when --require-all\nwas given and a service could not start.\n"
                            : ".\n";
    return out;
}

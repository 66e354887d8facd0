// Administering a running morvalend as a Debian admin would: an edit of the
// settings file is never overwritten, SIGHUP applies it, morvalenctl does
// what the window's dialogs and menu items do, and its socket is refused to
// other users.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>

#include "e2e/ChatClient.h"
#include "platform/ControlSocket.h"
#include "support/Daemon.h"

using chattest::ChatClient;

namespace {

// Drives a real server process from outside, through its settings file, signals, control socket
// and network ports, and judges it by its replies, its stderr and the settings and logs it leaves
// on disk. Ctl runs morvalenctl under a shell and returns a CtlRun, whose status is the exit code,
// or -1 when the command did not exit normally. A test that needs particular settings writes them
// before Start, then changes the running server and looks at it again over chat or HTTP. Steps
// inside a test build on the state left by earlier ones, so their order matters.
struct CtlRun {
    int status;
    std::string out;
    std::string err;
};

// morvalenctl with args (prefix: setpriv ...; input: its stdin).
CtlRun Ctl(const support::Daemon& d, const std::string& args, const std::string& input = "",
           const std::string& prefix = "") {
    // The three files are reused by the next call for the same Daemon, so calls must not overlap.
    // The results are read into strings before returning, which keeps an earlier CtlRun valid.
    std::string in = d.dir / "ctl.in", out = d.dir / "ctl.out", err = d.dir / "ctl.err";
    support::WriteFile(in, input);
    // args goes to the shell unquoted, so callers put their own quotes around words with blanks.
    // The shell opens the redirections before it runs prefix, so a command that setpriv moves to
    // another user can still write its output here.
    std::string cmd = prefix + MORVALENCTL_PATH + std::string(" --settings '") + d.SettingsPath() +
                      "' " + args + " <" + in + " >" + out + " 2>" + err;
    int rc = system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, support::ReadFile(out), support::ReadFile(err)};
}

// Whether python's json module reads text (an outside oracle).
bool IsJson(const std::string& dir, const std::string& text) {
    support::WriteFile(dir + "/j.json", text);
    // The exit status is the verdict: json.load raises on bad input and python then exits nonzero.
    // A machine without python3 therefore gives false too.
    return system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + dir + "/j.json")
                      .c_str()) == 0;
}

// Whether the chat service accepts a selection of channel, tried on a fresh connection without
// logging in. A refusal, a failed connection and a reply that does not come in time all give
// false. The name is sent as it stands, so one outside ASCII must already be in Shift_JIS.
bool Selects(int chatPort, const std::string& channel) {
    ChatClient c(chatPort);
    return c.Select(channel).find("RES:OK") != std::string::npos;
}

// Polls the server's stderr for text, 500 times 10 ms, so for about five seconds. Running out of
// time is not reported: the caller must check the text itself afterwards. The whole output so far
// is searched, so a text printed earlier ends the wait at once.
void WaitFor(const support::Daemon& d, const std::string& text) {
    for (int i = 0; i < 500 && d.Stderr().find(text) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A request of our own making straight to the control socket; the reply's
// bytes.
std::string RawRequest(const support::Daemon& d, const std::string& bytes) {
    int fd = platform::ConnectUnix(d.SettingsPath() + ".sock");
    if (fd < 0) return "";
    support::SendAll(fd, bytes);
    shutdown(fd, SHUT_WR);
    std::string reply = support::RecvAll(fd, 5000);
    close(fd);
    return reply;
}

// Whether the channel named has a password, as --json channels says.
bool HasPassword(const support::Daemon& d, const std::string& name);

// GoogleTest builds a new Admin for each test, so a test gets its own Daemon and no settings carry
// over from another one.
class Admin : public ::testing::Test {
protected:
    void SetUp() override { d.env["LANG"] = "C.UTF-8"; }
    support::Daemon d;
};

bool HasPassword(const support::Daemon& d, const std::string& name) {
    CtlRun r = Ctl(d, "--json channels");
    return r.out.find("{\"name\":\"" + name + "\",\"members\":0,\"password\":true") !=
           std::string::npos;
}

// An edit while the server runs survives its stop, byte for byte; the
// server's own change (a channel added) is on disk at once.
TEST_F(Admin, AnEditFollowedByAStopIsKept) {
    d.WriteSettings("", "", "", "[lobby]\nMSG=\nPASS=\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    CtlRun r = Ctl(d, "channel add jazz --message 'all night'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_NE(saved.find("[jazz]\nMSG=all night\n"), std::string::npos) << saved;

    std::string edited = saved + "\n[Music]\nMSG=edited by hand\n";
    support::WriteFile(d.SettingsPath(), edited);
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(support::ReadFile(d.SettingsPath()), edited);
    EXPECT_EQ(d.Stderr().find("Morvalen: "), std::string::npos) << d.Stderr();
}

// SIGHUP applies the edit: a new channel answers, a removed one is refused
// and its members told, a changed message is sent, a new web port listens.
TEST_F(Admin, AnEditFollowedBySighupIsApplied) {
    d.WriteSettings("", "", "", "[lobby]\nMSG=old\n[gone]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    // The member must be in the channel before the reload; it is the witness that removal tells
    // and disconnects those inside.
    ChatClient member(d.chatPort);
    member.Join("gone", "m");
    const int oldWeb = d.webPort;
    const int newWeb = support::FreePort();
    std::string text = support::ReadFile(d.SettingsPath());
    // The new text replaces the whole file. The chat port is kept, so chat clients stay connected
    // and the report names only the web service as restarted; Music is the added channel, gone the
    // removed one and lobby, going from old to new, the changed one.
    text = "[WebSrv]\nPort=" + std::to_string(newWeb) +
           "\n[ChatSrv]\nPort=" + std::to_string(d.chatPort) +
           "\n[General]\nGetHostName=0\n[lobby]\nMSG=new\n[Music]\n";
    support::WriteFile(d.SettingsPath(), text);
    ASSERT_EQ(kill(d.pid, SIGHUP), 0);
    // Waiting for the short beginning lets a report with wrong counts arrive as well, so the check
    // below fails with the full text at hand instead of after a time-out.
    WaitFor(d, "Morvalen: reloaded");
    EXPECT_NE(d.Stderr().find("Morvalen: reloaded " + d.SettingsPath() +
                              ": channels 1 added, 1 removed, 1 changed; web service restarted"),
              std::string::npos)
        << d.Stderr();

    EXPECT_TRUE(Selects(d.chatPort, "Music"));
    EXPECT_FALSE(Selects(d.chatPort, "gone"));
    EXPECT_EQ(member.Block(), "CMD:LOGOFF\n\n") << "the removed channel's member is told";
    EXPECT_TRUE(member.Closed());
    ChatClient c(d.chatPort);
    EXPECT_NE(c.Select("lobby").find("DAT0:new\n"), std::string::npos);
    EXPECT_TRUE(support::Daemon::Accepts(newWeb));
    EXPECT_FALSE(support::Daemon::Accepts(oldWeb));
    // An HTTP 404 from the new port shows that the web service answers requests there, which an
    // accepted connection alone would not.
    EXPECT_NE(support::HttpRaw(newWeb, "GET /nothing HTTP/1.0\r\n\r\n").find("404"),
              std::string::npos);
    // What was read is what the server holds: the stop saves it.
    EXPECT_EQ(d.Stop(), 0);
    std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_NE(saved.find("[Music]"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("[gone]"), std::string::npos) << saved;
}

// A file with a fault changes nothing and names its line; a UTF-8 channel
// name is applied with a warning that points to morvalenctl.
TEST_F(Admin, AnInvalidEditChangesNothing) {
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string good = support::ReadFile(d.SettingsPath());
    struct Case {
        const char* what;
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {"no '='", "[WebSrv]\nPort 8080\n", ":2: neither [section] nor key=value"},
        {"port no number", "[WebSrv]\nPort=abc\n[lobby]\n",
         ":2: [WebSrv] Port must be a number from 1 to 65535"},
        {"port out of range", "[ChatSrv]\n\nPort=70000\n",
         ":3: [ChatSrv] Port must be a number from 1 to 65535"},
        {"section not closed", "[WebSrv\nPort=1\n", ":1: a section line must end in ']'"},
    };
    for (const Case& c : cases) {
        support::WriteFile(d.SettingsPath(), c.text);
        ASSERT_EQ(kill(d.pid, SIGHUP), 0);
        std::string want = "Morvalen: reload: nothing changed: " + d.SettingsPath() + c.why;
        WaitFor(d, want);
        EXPECT_NE(d.Stderr().find(want), std::string::npos) << c.what << "\n" << d.Stderr();
        EXPECT_TRUE(Selects(d.chatPort, "lobby")) << c.what;
        EXPECT_TRUE(support::Daemon::Accepts(d.webPort)) << c.what;
    }
    CtlRun r = Ctl(d, "reload");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("reload: nothing changed"), std::string::npos) << r.err;

    // UTF-8 bytes in a Shift_JIS file (the comment at its end is Shift_JIS).
    support::WriteFile(d.SettingsPath(), good + "[\xE9\x9F\xB3\xE6\xA5\xBD]\nMSG=\xE3\x81\x82\n" +
                                             ";\x90\xDD\x92\xE8\n");
    r = Ctl(d, "reload");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(d.SettingsPath() + ":" +
                         std::to_string(std::count(good.begin(), good.end(), '\n') + 1) +
                         ": the channel name [\xE9\x9F\xB3\xE6\xA5\xBD] is not Shift_JIS"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("morvalenctl channel add"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("morvalenctl channel set NAME --message"), std::string::npos) << r.out;
    // The lines the server could not use were the admin's: kept at the stop.
    EXPECT_EQ(d.Stop(), 0);
}

// --check warns about UTF-8 in channel names and messages (naming the line
// and morvalenctl), and fails a line the server cannot read.
TEST_F(Admin, CheckWarnsAboutUtf8AndFailsBrokenLines) {
    // UTF-8 bytes in a Shift_JIS file (its last line, a comment, is Shift_JIS).
    d.WriteSettings(
        "", "", "",
        "[\xE9\x9F\xB3\xE6\xA5\xBD]\nMSG=ok\n[lobby]\nMSG=\xE3\x81\x82\n;\x90\xDD\x92\xE8\n");
    const std::string out = d.dir / "check.out";
    auto check = [&] {
        int rc = system(
            ("LANG=C.UTF-8 " MORVALEND_PATH " --check --settings " + d.SettingsPath() + " >" + out)
                .c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(check(), 0);
    std::string text = support::ReadFile(out);
    EXPECT_NE(text.find("warning: " + d.SettingsPath() +
                        ":7: the channel name [\xE9\x9F\xB3\xE6\xA5\xBD] is not Shift_JIS"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("warning: " + d.SettingsPath() + ":10: the message of [lobby] is not Shift_JIS"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("test is successful"), std::string::npos) << text;
    support::WriteFile(d.SettingsPath(), support::ReadFile(d.SettingsPath()) + "garbage\n");
    EXPECT_EQ(check(), 1);
    text = support::ReadFile(out);
    EXPECT_NE(text.find("error: " + d.SettingsPath() + ":12: neither [section] nor key=value"),
              std::string::npos)
        << text;
}

TEST_F(Admin, MorvalenctlCommandsAnswerInTextAndJson) {
    d.WriteSettings("", "", "", "[lobby]\nMSG=hi\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient member(d.chatPort);
    member.Join("lobby", "ann");

    CtlRun r = Ctl(d, "status");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Morvalen   Web:running   Chat:running");
    EXPECT_NE(r.out.find("web:  running, port " + std::to_string(d.webPort) + ", every address\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("chat: running, port " + std::to_string(d.chatPort)), std::string::npos);
    EXPECT_NE(r.out.find("version: " MORVALEN_VERSION "\n"), std::string::npos);
    EXPECT_NE(r.out.find("uptime:  00:00:"), std::string::npos);
    EXPECT_NE(r.out.find("channel lobby: 1 member\n"), std::string::npos) << r.out;
    for (const char* command : {"status", "channels", "members", "members lobby"}) {
        r = Ctl(d, std::string("--json ") + command);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_TRUE(IsJson(d.Dir(), r.out)) << command << ": " << r.out;
    }
    EXPECT_NE(Ctl(d, "--json status").out.find("\"channels\":[{\"name\":\"lobby\",\"members\":1}]"),
              std::string::npos);
    r = Ctl(d, "members");
    EXPECT_EQ(r.out.substr(0, r.out.find("\t2")), "lobby\tann\t127.0.0.1") << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\t')), "\tactive\n") << r.out;
    EXPECT_NE(Ctl(d, "--json members").out.find("\"name\":\"ann\",\"address\":\"127.0.0.1\""),
              std::string::npos);

    // A channel with a password from stdin: a login needs it afterwards.
    r = Ctl(d, "channel add 音楽 --message '一行目\n二行目' --password-stdin", "s3cret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added channel 音楽 with a password\n");
    std::string sjisName = chattest::Encode("音楽", "CP932");
    {
        ChatClient c(d.chatPort);
        std::string sel = c.Select(sjisName);
        EXPECT_NE(sel.find("DAT0:" + chattest::Encode("一行目", "CP932") +
                           "\nDAT1:" + chattest::Encode("二行目", "CP932") + "\n"),
                  std::string::npos)
            << sel;
        c.Send({{"CMD", "LOGIN"}, {"USER", "bob"}, {"PASS", "wrong"}});
        EXPECT_NE(c.Block().find("RES:ERR"), std::string::npos);
    }
    {
        ChatClient c(d.chatPort);
        c.Select(sjisName);
        c.Send({{"CMD", "LOGIN"}, {"USER", "bob"}, {"PASS", "s3cret"}});
        EXPECT_NE(c.Block().find("RES:OK"), std::string::npos);
    }
    r = Ctl(d, "channels");
    EXPECT_NE(r.out.find("音楽\t0 members\tpassword\t一行目\\n二行目\n"), std::string::npos)
        << r.out;

    // Refusals, each with its message and status 1.
    struct Refusal {
        const char* args;
        const char* message;
    };
    const Refusal refusals[] = {
        {"channel add lobby", "morvalenctl: a channel named lobby exists\n"},
        {"channel add LOBBY", "morvalenctl: a channel named LOBBY exists\n"},
        {"channel add general",
         "morvalenctl: general is a section of the server's own settings, not a channel name\n"},
        {"channel add \"$(printf 'a\\377')\"", "morvalenctl: the name is not UTF-8 text\n"},
        {"channel set nowhere --message x", "morvalenctl: no channel named nowhere\n"},
        {"channel set lobby --name 音楽", "morvalenctl: a channel named 音楽 exists\n"},
        {"channel remove nowhere", "morvalenctl: no channel named nowhere\n"},
    };
    for (const Refusal& c : refusals) {
        r = Ctl(d, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.message) << c.args;
    }
    for (const char* usage :
         {"", "bogus", "channel", "channel add", "web restart", "status --message x",
          "channel remove lobby --password", "channel add x --no-password"}) {
        EXPECT_EQ(Ctl(d, usage).status, 2) << usage;
    }

    // Set and clear the password; the message; a rename.
    r = Ctl(d, "channel set 音楽 --no-password --message plain");
    ASSERT_EQ(r.status, 0) << r.err;
    {
        ChatClient c(d.chatPort);
        c.Select(sjisName);
        EXPECT_NE(c.Login("carl").find("RES:OK"), std::string::npos);
    }
    EXPECT_EQ(Ctl(d, "channel set 音楽 --name jazz").status, 0);
    EXPECT_TRUE(Selects(d.chatPort, "jazz"));
    EXPECT_FALSE(Selects(d.chatPort, sjisName));

    // Removing a channel logs its members off, as the window's delete does.
    r = Ctl(d, "channel remove lobby");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed channel lobby\n");
    EXPECT_EQ(member.Block(), "CMD:LOGOFF\n\n");
    EXPECT_TRUE(member.Closed());

    // The services, as the menu items.
    EXPECT_EQ(Ctl(d, "web stop").out, "the web service is stopped\n");
    EXPECT_FALSE(support::Daemon::Accepts(d.webPort));
    EXPECT_EQ(Ctl(d, "web stop").out, "the web service is already stopped\n");
    EXPECT_EQ(Ctl(d, "web start").status, 0);
    EXPECT_TRUE(support::Daemon::Accepts(d.webPort));
    EXPECT_EQ(Ctl(d, "chat stop").status, 0);
    EXPECT_FALSE(support::Daemon::Accepts(d.chatPort));
    // A port taken meanwhile: the start fails with the reason, status 1.
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.chatPort));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    r = Ctl(d, "chat start");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the chat service cannot start: port " + std::to_string(d.chatPort) +
                         " is already used by another program"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("retry with `morvalenctl chat start`"), std::string::npos);
    close(blocker);
    EXPECT_EQ(Ctl(d, "chat start").out, "the chat service is running\n");
    EXPECT_EQ(Ctl(d, "reload").status, 0);
    // The other commands answer in JSON too, refusals included.
    struct Json {
        const char* args;
        int status;
        const char* text;
    };
    const Json jsons[] = {
        {"--json channel add tmp", 0, "{\"ok\":true,\"message\":\"added channel tmp\"}"},
        {"--json channel add tmp", 1, "{\"ok\":false,\"message\":\"a channel named tmp exists\"}"},
        {"--json channel remove tmp", 0, "{\"ok\":true,\"message\":\"removed channel tmp\"}"},
        {"--json web stop", 0, "{\"ok\":true,\"message\":\"the web service is stopped\"}"},
        {"--json web start", 0, "{\"ok\":true,\"message\":\"the web service is running\"}"},
    };
    for (const Json& j : jsons) {
        r = Ctl(d, j.args);
        EXPECT_EQ(r.status, j.status) << j.args;
        EXPECT_EQ(r.out, std::string(j.text) + "\n") << j.args;
    }
    r = Ctl(d, "--json reload");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsJson(d.Dir(), r.out)) << r.out;

    const std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_NE(saved.find("[jazz]\nMSG=plain\nPASS=\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("[lobby]"), std::string::npos) << saved;
    EXPECT_EQ(d.Stop(), 0);
    r = Ctl(d, "status");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvalenctl: no server is running for " + d.SettingsPath() + "\n");
}

// --password asks on the terminal, twice (script(1) gives it one); two
// different answers are refused, and a login needs the one given.
TEST_F(Admin, PasswordFromTheTerminalTwice) {
    if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    d.WriteSettings();
    ASSERT_TRUE(d.Start()) << d.Stderr();
    auto typed = [&](const std::string& lines, const std::string& name) {
        std::string in = d.dir / "tty.in", out = d.dir / "tty.out";
        support::WriteFile(in, lines);
        // script runs the command on a terminal of its own and feeds it the typed lines; -e passes
        // on the command's exit status and -q drops script's own messages. What the terminal
        // shows, prompts and errors alike, ends up in tty.out. The timeout turns a prompt that
        // waits forever into a failed status.
        std::string cmd = "timeout 10 script -qec \"" + std::string(MORVALENCTL_PATH) +
                          " --settings '" + d.SettingsPath() + "' channel add " + name +
                          " --password\" /dev/null <" + in + " >" + out;
        int rc = system(cmd.c_str());
        return std::pair{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, support::ReadFile(out)};
    };
    auto [status, out] = typed("one\ntwo\n", "mixed");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("the two passwords do not match"), std::string::npos) << out;
    std::tie(status, out) = typed("same\nsame\n", "typed");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Password: "), std::string::npos) << out;
    EXPECT_NE(out.find("Again: "), std::string::npos) << out;
    // The refused attempt must leave no channel behind, not even one without a password.
    EXPECT_FALSE(Selects(d.chatPort, "mixed"));
    ChatClient c(d.chatPort);
    EXPECT_NE(c.Select("typed").find("PASS:NEED"), std::string::npos);
    c.Send({{"CMD", "LOGIN"}, {"USER", "u"}, {"PASS", "same"}});
    EXPECT_NE(c.Block().find("RES:OK"), std::string::npos);
}

// A service that cannot start says so in one English line with the reason
// and how to retry; once the port is free, morvalenctl starts it.
TEST_F(Admin, AFailedStartSaysHowToRetry) {
    // The port is taken before the server starts, so its very first attempt to open the web
    // service fails.
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.webPort));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    d.WriteSettings();
    ASSERT_TRUE(d.Start(false)) << d.Stderr();
    // Waits for the last line expected, so that stderr is complete when it is compared.
    WaitFor(d, "Chat:running");
    // The comparison is exact, which also checks the order and that nothing else was printed: the
    // failure comes first, then the state with both services stopped, then chat running in spite
    // of the web service.
    EXPECT_EQ(d.Stderr(),
              "Morvalen: the web service cannot start: port " + std::to_string(d.webPort) +
                  " is already used by another program (free it or change [WebSrv] Port); then "
                  "retry with `morvalenctl web start`\n"
                  "Morvalen   Web:stopped   Chat:stopped\n"
                  "Morvalen   Web:stopped   Chat:running\n");
    close(blocker);
    CtlRun r = Ctl(d, "web start");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::Daemon::Accepts(d.webPort));
    EXPECT_NE(d.Stderr().find("Morvalen   Web:running   Chat:running\n"), std::string::npos);
    EXPECT_EQ(d.Stop(), 0);
}

// A rename of a live channel goes through the registry: its members stay,
// its chat log keeps its file, and a member's download after the rename
// holds the whole log (read back by unzip).
TEST_F(Admin, ARenamedChannelKeepsItsWholeLog) {
    std::filesystem::create_directories(d.dir / "root");
    support::WriteFile(d.dir / "root/index.htm", "KEY=###KEYCODE###\n");
    d.WriteSettings("Root=" + d.dir / "root/" + "\n", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::string page = support::HttpRaw(d.webPort, "GET /index.htm HTTP/1.0\r\n\r\n");
    size_t at = page.find("KEY=");
    ASSERT_NE(at, std::string::npos) << page;
    const std::string key = page.substr(at + 4, page.find('\n', at) - at - 4);
    ChatClient member(d.chatPort);
    member.Select("lobby");
    member.Send({{"CMD", "LOGIN"}, {"USER", "m"}, {"KEY", key}});
    ASSERT_NE(member.Block().find("RES:OK\n"), std::string::npos);
    member.Block();  // member list
    member.Msg("before");
    ASSERT_EQ(member.Block(), "CMD:MSG\nUSER:m\nDATE:*\nDAT:before\n\n");
    ASSERT_EQ(Ctl(d, "channel set lobby --name hall").status, 0);
    member.Msg("after");
    EXPECT_EQ(member.Block(), "CMD:MSG\nUSER:m\nDATE:*\nDAT:after\n\n") << "the member stays";

    std::vector<std::string> names;
    std::string log;
    for (auto& e : std::filesystem::directory_iterator(d.dir / "chat_log")) {
        names.push_back(e.path().filename().string());
        log = chattest::MaskTimes(support::ReadFile(e.path().string()));
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("lobby_", 0), 0u) << names[0];
    EXPECT_NE(log.find("(*) m >> before\r\n(*) m >> after\r\n"), std::string::npos) << log;

    std::string reply = support::HttpRaw(
        d.webPort, "GET /MorvalenLog.zip?room=hall&key=" + key + " HTTP/1.0\r\n\r\n", 20000);
    size_t body = reply.find("\r\n\r\n");
    ASSERT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply.substr(0, 200);
    ASSERT_NE(body, std::string::npos);
    support::WriteFile(d.dir / "log.zip", reply.substr(body + 4));
    std::string unzipped =
        chattest::MaskTimes(support::Capture("unzip -p '" + d.dir / "log.zip" + "' hall.txt"));
    EXPECT_NE(unzipped.find("(*) m >> before\r\n(*) m >> after\r\n"), std::string::npos)
        << unzipped;
    EXPECT_EQ(d.Stop(), 0);
}

// Only root and the server's own user: the socket file is the server's
// user's alone, and a peer that gets through anyway is refused by its
// credentials. Each refusal says that permission was refused and who may
// use the socket, never that no server runs.
TEST_F(Admin, AnotherUserIsRefused) {
    if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and setpriv";
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string sock = d.SettingsPath() + ".sock";
    struct stat st {};
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    // The folder keeps others out: the socket cannot even be seen.
    chmod(d.Dir().c_str(), 0700);
    CtlRun r = Ctl(d, "status", "", nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvalenctl: permission denied: only root may use " + sock + " (try sudo)\n");
    chmod(d.Dir().c_str(), 0755);
    r = Ctl(d, "status", "", nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvalenctl: permission denied: only root may use " + sock + " (try sudo)\n");
    chmod(sock.c_str(), 0666);
    r = Ctl(d, "channel add evil", "", nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "morvalenctl: permission denied: only root and the server's own user (root) may use "
              "the control socket\n");
    EXPECT_EQ(support::ReadFile(d.SettingsPath()).find("evil"), std::string::npos);
    EXPECT_EQ(Ctl(d, "status").status, 0);
    // The journal hears of it, at warning priority, naming the asker.
    EXPECT_NE(
        d.Stderr().find("<4>Morvalen audit: uid " + std::to_string(getpwnam("nobody")->pw_uid) +
                        " (nobody): refused the control socket"),
        std::string::npos)
        << d.Stderr();
}

// A socket put where the server's should be, by a user who is neither root
// nor the server's, gets nothing: not the request, not the password.
TEST_F(Admin, APasswordGoesOnlyToTheServer) {
    if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and setpriv";
    const std::string shared = d.dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    chmod(shared.c_str(), 01777);
    chmod(d.Dir().c_str(), 0755);
    const std::string settings = shared + "/setting.ini";
    support::WriteFile(settings, "[lobby]\n");
    // The impostor, as nobody: takes one connection and hands back what it
    // was sent.
    passwd* pNobody = getpwnam("nobody");
    ASSERT_NE(pNobody, nullptr);
    int ready[2], got[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(got), 0);
    pid_t impostor = fork();
    if (impostor == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(pNobody->pw_gid) != 0 ||
            setuid(pNobody->pw_uid) != 0)
            _exit(1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = settings + ".sock";
        if (path.size() >= sizeof addr.sun_path) _exit(1);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, 1) != 0)
            _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) _exit(1);
        int c = accept(fd, nullptr, nullptr);
        std::string data = support::RecvAll(c, 3000);
        _exit(write(got[1], data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : 1);
    }
    close(ready[1]);
    close(got[1]);
    char r0;
    ASSERT_EQ(read(ready[0], &r0, 1), 1) << "the impostor could not listen";
    std::string in = d.dir / "pw.in", out = d.dir / "pw.out";
    support::WriteFile(in, "s3cret\n");
    int rc = system((std::string(MORVALENCTL_PATH) + " --settings " + settings +
                     " channel set lobby --password-stdin <" + in + " 2>" + out)
                        .c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
    EXPECT_EQ(support::ReadFile(out), "morvalenctl: " + settings +
                                          ".sock is held by user nobody, who is neither root nor "
                                          "the server's user; nothing was sent\n");
    int status = 0;
    waitpid(impostor, &status, 0);
    char buf[4096];
    ssize_t n = read(got[0], buf, sizeof buf);
    EXPECT_EQ(n, 0) << "the impostor was sent " << std::string(buf, n > 0 ? n : 0);
    close(ready[0]);
    close(got[0]);
}

// A client that connects and says nothing, or sends too much, holds up
// nobody: chat and the next client are served meanwhile.
TEST_F(Admin, AStalledClientDoesNotStallTheServer) {
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    int silent = -1;
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = d.SettingsPath() + ".sock";
        // The strict comparison leaves room for the terminating zero, which the copy below
        // includes by taking size() + 1 bytes.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // This connection stays open without sending a byte until the close near the end, so the
        // chat and status checks run while the server is still holding it.
        silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int flood = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(flood, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string big(256 * 1024, 'x');
        // The result is ignored on purpose: the server may close before 262144 bytes are through,
        // and then the send fails. What counts is the close that WaitClosed sees.
        support::SendAll(flood, big);  // past the bound: closed, not kept
        EXPECT_TRUE(support::WaitClosed(flood));
        close(flood);
    }
    EXPECT_TRUE(Selects(d.chatPort, "lobby"));
    EXPECT_EQ(Ctl(d, "status").status, 0);
    close(silent);
    EXPECT_EQ(d.Stop(), 0);
}

// Eight clients of one user that never finish their request keep nobody
// out: each status call gets its answer, and a half-sent request is closed
// within its short deadline.
TEST_F(Admin, StalledClientsKeepNoOneOut) {
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        int fd = platform::ConnectUnix(d.SettingsPath() + ".sock");
        ASSERT_GE(fd, 0);
        support::SendAll(fd, i % 2 ? "6:sta" : "");
        stalled.push_back(fd);
    }
    int nAnswered = 0;
    for (int i = 0; i < 50; ++i) nAnswered += Ctl(d, "status").status == 0;
    EXPECT_EQ(nAnswered, 50);
    int late = platform::ConnectUnix(d.SettingsPath() + ".sock");
    ASSERT_GE(late, 0);
    support::SendAll(late, "6:sta");
    EXPECT_TRUE(support::WaitClosed(late, 6000)) << "a request that never ends is dropped";
    close(late);
    for (int fd : stalled) close(fd);
    EXPECT_EQ(d.Stop(), 0);
}

// --password-stdin sets exactly the bytes of its line, whatever they hold,
// for the channel named and no other; an empty one is refused, and no
// refusal shows any of it.
TEST_F(Admin, APasswordIsOneValueWhateverItHolds) {
    d.WriteSettings("", "", "", "[lobby]\n[other]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    for (const char* empty : {"\n", "", "\r\n"}) {
        CtlRun r = Ctl(d, "channel set lobby --password-stdin", empty);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "morvalenctl: the password is empty; to remove a channel's password, use "
                  "--no-password\n");
        EXPECT_FALSE(HasPassword(d, "lobby"));
    }
    std::vector<int> controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(c);
    controls.push_back(0x7F);
    for (int c : controls) {
        std::string line = "s3cret";
        line += static_cast<char>(c);
        line += "name=other\n";
        CtlRun r = Ctl(d, "channel set lobby --password-stdin", line);
        EXPECT_EQ(r.status, 0) << "byte " << c << ": " << r.err;
        EXPECT_TRUE(HasPassword(d, "lobby")) << "byte " << c;
        EXPECT_FALSE(HasPassword(d, "other")) << "byte " << c << " added a field";
        ASSERT_EQ(Ctl(d, "channel set lobby --no-password").status, 0);
        ASSERT_EQ(Ctl(d, "channel set other --no-password").status, 0);
    }
    {
        // The line feed ends the line: what follows is no field either.
        ChatClient c(d.chatPort);
        ASSERT_EQ(Ctl(d, "channel set lobby --password-stdin",
                      "ab\x01"
                      "cd\n")
                      .status,
                  0);
        c.Select("lobby");
        c.Send({{"CMD", "LOGIN"}, {"USER", "u"}, {"PASS", "ab"}});
        EXPECT_NE(c.Block().find("RES:ERR"), std::string::npos) << "the value was cut short";
    }
    // Any character, kept as a browser's text is: what Shift_JIS lacks as
    // its reference, so a browser member types the same password.
    CtlRun r = Ctl(d, "channel set lobby --password-stdin", "s3cret\xF0\x9F\x98\x80\n");
    EXPECT_EQ(r.status, 0) << r.err;
    {
        ChatClient c(d.chatPort);
        c.Select("lobby");
        c.Send({{"CMD", "LOGIN"}, {"USER", "u"}, {"PASS", "s3cret&#128512;"}});
        EXPECT_NE(c.Block().find("RES:OK"), std::string::npos);
    }
    r = Ctl(d, "channel set lobby --password-stdin", "s3cret\xFF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvalenctl: the password is not UTF-8 text\n");
    // A request framed by hand: a second name, or the old NUL framing, is
    // refused and changes nothing.
    std::string reply = RawRequest(
        d, platform::EncodeFields({"channel-set", "name=lobby", "name=other", "nopassword"}));
    EXPECT_NE(reply.find("the request gives name twice"), std::string::npos) << reply;
    reply = RawRequest(d, std::string("channel-add\0name=evil\0", 22));
    EXPECT_NE(reply.find("not understood"), std::string::npos) << reply;
    EXPECT_EQ(Ctl(d, "channels").out.find("evil"), std::string::npos);
    EXPECT_EQ(d.Stop(), 0);
}

// Names with ESC, BEL and BS reach the terminal escaped, never as bytes that
// move the cursor or recolour it; --json keeps them exact.
TEST_F(Admin, TextOutputEscapesControlBytes) {
    d.WriteSettings("", "", "SrvName=ab\x1b]0;t\x07\n",
                    "[lobby]\nMSG=x\x08y\\z\n[a\x1b[7m\x07b]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient member(d.chatPort);
    member.Join("lobby", "\x1b[31mred\x07\x08");
    struct Case {
        const char* args;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"members", "lobby\t\\x1b[31mred\\a\\b\t127.0.0.1\t"},
        {"channels", "lobby\t1 member\tx\\by\\\\z\n"},
        {"status", "server name: ab\\x1b]0;t\\a\n"},
        {"channel remove 'x\x1b[2J'", "no channel named x\\x1b[2J\n"},
    };
    // A name the settings file gave, where the server still takes it.
    if (Ctl(d, "--json channels").out.find("\"a\\u001b[7m\\u0007b\"") != std::string::npos) {
        cases.push_back({"channels", "a\\x1b[7m\\ab\t0 members\n"});
        cases.push_back({"status", "channel a\\x1b[7m\\ab: 0 members\n"});
    }
    for (const Case& c : cases) {
        CtlRun r = Ctl(d, c.args);
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find(c.shown), std::string::npos) << c.args << ": " << all;
        for (char bad : {'\x1b', '\x07', '\x08'})
            EXPECT_EQ(all.find(bad), std::string::npos) << c.args << ": " << all;
    }
    CtlRun r = Ctl(d, "--json members");
    EXPECT_NE(r.out.find("\"name\":\"\\u001b[31mred\\u0007\\u0008\""), std::string::npos) << r.out;
    EXPECT_TRUE(IsJson(d.Dir(), r.out));
    r = Ctl(d, "--json channel remove 'x\x1b[2J'");
    EXPECT_EQ(r.out, "{\"ok\":false,\"message\":\"no channel named x\\u001b[2J\"}\n");
    EXPECT_EQ(d.Stop(), 0);
}

// Under a locale that is not Japanese every text is English, the server's
// own messages too, though the server speaks Japanese to its own front end
// (the window, or a journal under a Japanese locale), which keeps it.
TEST_F(Admin, RepliesFollowTheAskersLanguage) {
    d.env["LANG"] = "ja_JP.UTF-8";
    d.env["LC_ALL"] = "";
    d.env["LC_MESSAGES"] = "";
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string english = "env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 ";
    const std::string japanese = "env -u LC_ALL -u LC_MESSAGES LANG=ja_JP.UTF-8 ";
    CtlRun r = Ctl(d, "reload", "", english);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "reloaded " + d.SettingsPath() + ": channels 0 added, 0 removed, 0 changed\n");
    r = Ctl(d, "reload", "", japanese);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("を再読み込みしました"), std::string::npos) << r.out;

    ASSERT_EQ(Ctl(d, "chat stop", "", english).status, 0);
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.chatPort));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    r = Ctl(d, "chat start", "", english);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "morvalenctl: the chat service is stopped\nthe chat service cannot start: port " +
                  std::to_string(d.chatPort) +
                  " is already used by another program (free it or change [ChatSrv] "
                  "Port); then retry with `morvalenctl chat start`\n");
    close(blocker);
    // The server's caption stayed its own.
    const std::string e = d.Stderr();
    EXPECT_EQ(e.find("Web:running"), std::string::npos) << e;
    EXPECT_NE(e.rfind("Chat:\xE5\x81\x9C\xE6\xAD\xA2\xE4\xB8\xAD"), std::string::npos) << e;
    EXPECT_EQ(d.Stop(), 0);
}

}  // namespace

// A change made while a hand edit waits for its reload goes into the file
// beside the edit; the reload afterwards keeps both, and a later save keeps
// the admin's comment.
TEST_F(Admin, AChangeDuringAHandEditIsLiveAndOnDisk) {
    d.WriteSettings("", "", "", "[lobby]\nMSG=\nPASS=\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    support::WriteFile(d.SettingsPath(), support::ReadFile(d.SettingsPath()) + "; note\n");
    CtlRun r = Ctl(d, "channel add during");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added channel during\n");
    std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_NE(saved.find("; note\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[during]\nMSG=\nPASS=\n"), std::string::npos) << saved;

    ChatClient member(d.chatPort);
    member.Join("during", "m");
    r = Ctl(d, "reload");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("channels 0 added, 0 removed, 0 changed"), std::string::npos) << r.out;
    EXPECT_TRUE(Selects(d.chatPort, "during"));
    EXPECT_EQ(Ctl(d, "channel add later").status, 0);
    EXPECT_EQ(d.Stop(), 0);
    saved = support::ReadFile(d.SettingsPath());
    EXPECT_NE(saved.find("; note\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[during]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[later]"), std::string::npos) << saved;
}

// A change that cannot reach the file is not made: the command says why,
// exits 1, and the channels stay as they were (no member logged off).
TEST_F(Admin, AChangeThatCannotBeSavedChangesNothing) {
    d.WriteSettings("", "", "", "[lobby]\nMSG=old\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient member(d.chatPort);
    member.Join("lobby", "m");
    const std::string kept = d.Dir() + "/kept.ini";
    ASSERT_EQ(rename(d.SettingsPath().c_str(), kept.c_str()), 0);
    ASSERT_EQ(mkdir(d.SettingsPath().c_str(), 0700), 0);  // no file can be read there
    const std::string why = "nothing changed: cannot save the settings file " + d.SettingsPath() +
                            ": not a regular file";
    for (const char* command : {"channel add new", "channel remove lobby",
                                "channel set lobby --message new --name renamed"}) {
        CtlRun r = Ctl(d, command);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find(why), std::string::npos) << command << ": " << r.err;
    }
    EXPECT_FALSE(Selects(d.chatPort, "new"));
    EXPECT_FALSE(Selects(d.chatPort, "renamed"));
    ChatClient c(d.chatPort);
    EXPECT_NE(c.Select("lobby").find("DAT0:old\n"), std::string::npos);
    member.Msg("still here");
    EXPECT_NE(member.Block().find("DAT:still here"), std::string::npos);
    rmdir(d.SettingsPath().c_str());
    rename(kept.c_str(), d.SettingsPath().c_str());
}

// Names the settings file cannot hold back are refused with the reason.
TEST_F(Admin, ChannelNamesTheFileCannotHoldAreRefused) {
    ASSERT_TRUE(d.Start()) << d.Stderr();
    struct Case {
        const char* args;
        const char* why;
    } cases[] = {
        {"channel add ' lobby'", "a channel name must not begin or end with a blank"},
        {"channel add 'music '", "a channel name must not begin or end with a blank"},
        {"channel add ' General'", "a channel name must not begin or end with a blank"},
        {"channel add 'a]b'", "a channel name must not hold [ or ]"},
        {"channel add '[x'", "a channel name must not hold [ or ]"},
    };
    for (const Case& c : cases) {
        CtlRun r = Ctl(d, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.args << ": " << r.err;
    }
    ASSERT_EQ(Ctl(d, "channel add fine").status, 0);
    CtlRun r = Ctl(d, "channel set fine --name ' fine'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("must not begin or end with a blank"), std::string::npos) << r.err;
    EXPECT_EQ(Ctl(d, "reload").status, 0);
    EXPECT_TRUE(Selects(d.chatPort, "fine"));
}

// Ports swapped between the services by hand: after the reload both run,
// and no port was ever reported taken.
TEST_F(Admin, SwappedPortsBothRunAfterAReload) {
    d.WriteSettings();
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::string text = support::ReadFile(d.SettingsPath());
    const std::string web = "Port=" + std::to_string(d.webPort) + "\n",
                      chat = "Port=" + std::to_string(d.chatPort) + "\n";
    text.replace(text.find(web), web.size(), "Port=WEB\n");
    text.replace(text.find(chat), chat.size(), web);
    text.replace(text.find("Port=WEB\n"), 9, chat);
    support::WriteFile(d.SettingsPath(), text);
    CtlRun r = Ctl(d, "reload");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("web service restarted; chat service restarted"), std::string::npos)
        << r.out;
    EXPECT_NE(support::HttpRaw(d.chatPort, "GET /nothing HTTP/1.0\r\n\r\n").find("404"),
              std::string::npos)
        << "the web service now listens on the old chat port";
    ChatClient c(d.webPort);
    EXPECT_NE(c.Select("nothing").find("CMD:SRV"), std::string::npos);
    EXPECT_EQ(d.Stderr().find("in use"), std::string::npos) << d.Stderr();
}

// A settings file that is a link to a FIFO or a device is refused with one
// line by --check, at start and by a reload, and nothing waits on it.
TEST_F(Admin, ASettingsFileThatIsNoRegularFileIsRefused) {
    const std::string fifo = d.Dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = d.Dir() + "/check.out";
    for (const std::string& target : {fifo, std::string("/dev/zero")}) {
        unlink(d.SettingsPath().c_str());
        ASSERT_EQ(symlink(target.c_str(), d.SettingsPath().c_str()), 0);
        int rc = system(("LANG=C.UTF-8 timeout 20 " MORVALEND_PATH " --check --settings " +
                         d.SettingsPath() + " >" + out)
                            .c_str());
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1) << target;
        const std::string text = support::ReadFile(out);
        EXPECT_NE(text.find("error: settings file " + d.SettingsPath() + ": not a regular file\n"),
                  std::string::npos)
            << target << ": " << text;
        // The lock is taken beside the real file: not beside a device.
        if (target != fifo) continue;
        EXPECT_FALSE(d.Start()) << target;
        EXPECT_NE(d.Stderr().find("Morvalen: cannot read the settings file " + d.SettingsPath() +
                                  ": not a regular file; no service is started\n"),
                  std::string::npos)
            << target << ": " << d.Stderr();
        EXPECT_EQ(d.Stop(), 1) << target;
    }

    unlink(d.SettingsPath().c_str());
    unlink((d.Dir() + "/stderr.txt").c_str());  // the failed start's line
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    int nRefused = 0;
    for (const std::string& target : {fifo, std::string("/dev/zero")}) {
        unlink(d.SettingsPath().c_str());
        ASSERT_EQ(symlink(target.c_str(), d.SettingsPath().c_str()), 0);
        // morvalenctl would look for the server beside the link's target.
        ASSERT_EQ(kill(d.pid, SIGHUP), 0);
        const std::string want =
            "Morvalen: reload: nothing changed: " + d.SettingsPath() + ": not a regular file\n";
        ++nRefused;
        auto seen = [&] {
            const std::string err = d.Stderr();
            int n = 0;
            for (size_t at = err.find(want); at != std::string::npos; at = err.find(want, at + 1))
                ++n;
            return n;
        };
        for (int i = 0; i < 500 && seen() < nRefused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(seen(), nRefused) << target << ": " << d.Stderr();
        EXPECT_TRUE(Selects(d.chatPort, "lobby")) << target;
    }
}

// A section written twice by hand is one channel: removing or renaming it
// takes every copy out, so that it does not come back at the next start.
TEST_F(Admin, ARemovedChannelWrittenTwiceStaysRemoved) {
    d.WriteSettings("", "", "",
                    "[lobby]\nMSG=first\n[jazz]\nMSG=j\n[lobby]\nMSG=second\n"
                    "[hall]\nMSG=h\n[hall]\nMSG=again\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    CtlRun r = Ctl(d, "channel remove lobby");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ctl(d, "channel set hall --name room");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string saved = support::ReadFile(d.SettingsPath());
    EXPECT_EQ(saved.find("[lobby]"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("[hall]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[jazz]\nMSG=j\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[room]\nMSG=h\n"), std::string::npos) << saved;
    EXPECT_EQ(d.Stop(), 0);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_FALSE(Selects(d.chatPort, "lobby"));
    EXPECT_FALSE(Selects(d.chatPort, "hall"));
    EXPECT_TRUE(Selects(d.chatPort, "room"));
}

// Any character from morvalenctl, kept across a restart and a reload, in a
// UTF-8 settings file (made by the server, or an admin's) and in a
// Shift_JIS one, each kept in its encoding at every save.
TEST_F(Admin, AnyCharacterIsKeptInAUtf8AndInAShiftJisSettingsFile) {
    struct Form {
        const char* what;
        std::string extra;  // what the file holds besides the server keys
        bool bUtf8;
    } const forms[] = {
        {"a file the server makes", "", true},
        {"an admin's UTF-8 file", "; 設定 〜 ¥ &#128077;\n[雑談]\nMSG=ようこそ〜\n", true},
        {"a Shift_JIS file",
         ";\x90\xDD\x92\xE8\n[\x8E\x47\x92\x6B]\nMSG=\x82\xE6\x82\xA4\x82\xB1\x82\xBB\n", false},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        support::Daemon dd;
        dd.env["LANG"] = "C.UTF-8";
        if (f.extra.empty())
            std::filesystem::remove(dd.SettingsPath());
        else
            dd.WriteSettings("", "", "", f.extra);
        ASSERT_TRUE(dd.Start()) << dd.Stderr();
        const std::string before = support::ReadFile(dd.SettingsPath());
        CtlRun r = Ctl(dd, "channel add café --message '😀'");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string saved = support::ReadFile(dd.SettingsPath());
        if (f.bUtf8) {
            EXPECT_NE(saved.find("[café]\nMSG=😀"), std::string::npos) << saved;
        } else {
            EXPECT_NE(saved.find("[caf&#233;]\nMSG=&#128512;"), std::string::npos) << saved;
        }
        // The lines the server did not change keep their bytes.
        if (!f.extra.empty()) EXPECT_NE(saved.find(f.extra), std::string::npos) << saved;
        if (!f.extra.empty() && f.bUtf8) EXPECT_NE(before.find(f.extra), std::string::npos);
        // Members find it under the door's form; morvalenctl shows it whole.
        EXPECT_TRUE(Selects(dd.chatPort, "caf&#233;"));
        if (!f.extra.empty()) EXPECT_TRUE(Selects(dd.chatPort, "\x8E\x47\x92\x6B"));
        r = Ctl(dd, "channels");
        EXPECT_NE(r.out.find("café\t0 members\t😀\n"), std::string::npos) << r.out;

        EXPECT_EQ(dd.Stop(), 0);
        EXPECT_EQ(support::ReadFile(dd.SettingsPath()), saved);
        ASSERT_TRUE(dd.Start()) << dd.Stderr();
        EXPECT_TRUE(Selects(dd.chatPort, "caf&#233;"));
        r = Ctl(dd, "reload");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("not Shift_JIS"), std::string::npos) << r.out;
        EXPECT_TRUE(Selects(dd.chatPort, "caf&#233;"));
        r = Ctl(dd, "channels");
        EXPECT_NE(r.out.find("café\t0 members\t😀\n"), std::string::npos) << r.out;
        // --check reads it as the server does: no warning.
        const std::string out = dd.dir / "check.out";
        EXPECT_EQ(system(("LANG=C.UTF-8 " MORVALEND_PATH " --check --settings " +
                          dd.SettingsPath() + " >" + out + " 2>&1")
                             .c_str()),
                  0);
        EXPECT_EQ(support::ReadFile(out).find("warning"), std::string::npos)
            << support::ReadFile(out);
        EXPECT_EQ(dd.Stop(), 0);
        EXPECT_EQ(support::ReadFile(dd.SettingsPath()), saved);
    }
}

// morvalend as an administrator meets it: what each start-up failure prints
// and the exit status, the bind address, --check on good and bad settings,
// and the default settings file of a program in a read-only folder. Every
// message is compared whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/AsyncSocket.h"
#include "core/Strings.h"
#include "support/Daemon.h"

namespace {

// Runs the real server binary in two ways. RunServer blocks until a run ends by itself and hands
// back its exit status and both output streams; support::Daemon keeps a server up while its ports
// and messages are looked at. Expected texts are built from the same port numbers and temporary
// paths that went into the settings, so a case writes its settings first, then starts the server,
// and reads the saved file only after the server has ended. Cases that depend on missing rights
// put a prefix before the command to give up root, and skip where the machine cannot provide that.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs morvalend to its end with args (after a prefix such as setpriv).
Result RunServer(const support::TempDir& dir, const std::string& args,
                 const std::string& prefix = "") {
    // The shell opens these files before a prefix such as setpriv takes effect, so a server
    // without rights can still write to them. Each run in the same folder overwrites them, and a
    // test that lists the folder has to expect both.
    std::string out = dir / "run.out", err = dir / "run.err";
    // The prefix is joined directly to the program path, so it has to end in a space. Nothing is
    // quoted: the shell splits args at spaces, which is how options and paths are told apart here.
    std::string cmd =
        prefix + std::string(MORVALEND_PATH) + " " + args + " </dev/null >" + out + " 2>" + err;
    // This waits without a limit, so it suits only runs that end by themselves: --check, or a
    // start that fails. A server that came up would hang the test.
    int rc = system(cmd.c_str());
    // A shell that exits normally gives its exit status; -1 marks one ended by a signal, so it
    // never equals the 0 or 1 the tests expect.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, support::ReadFile(out), support::ReadFile(err)};
}

// The extra texts are whole lines with their own newline, because the next section header follows
// them directly. [WebSrv] comes first, and the test that swaps the web port relies on the first
// "Port=" being the web one.
std::string Settings(int web, int chat, const std::string& webExtra = "",
                     const std::string& chatExtra = "") {
    return "[WebSrv]\nPort=" + std::to_string(web) + "\n" + webExtra +
           "[ChatSrv]\nPort=" + std::to_string(chat) + "\n" + chatExtra +
           "[General]\nGetHostName=0\n";
}

// True when connecting to host:port succeeds.
bool Reaches(const char* host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only numeric addresses work here, since inet_pton resolves no names; for a server bound to
    // "localhost" the callers still pass 127.0.0.1.
    inet_pton(AF_INET, host, &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A prefix that runs the server as an unprivileged user without
// capabilities, or "" when this test cannot make one.
std::string Unprivileged() {
    // A single space means that no prefix is needed, as the user is already not root. It must
    // differ from "", which callers take as a reason to skip.
    if (geteuid() != 0) return " ";
    if (system("command -v setpriv >/dev/null 2>&1") != 0) return "";
    // Root ignores permission bits and may bind low ports, so both the user and the capabilities
    // have to go. Emptying the inheritable and bounding sets keeps the executed server from
    // gaining capabilities again.
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "
           "--bounding-set=-all ";
}

const std::string kBothStopped = "Morvalen   Web:停止中   Chat:停止中\n";

TEST(ServiceFailures, TheLockThatCannotBeTakenIsNamedWithItsReason) {
    support::TempDir dir;
    support::WriteFile(dir / "file", "");
    struct Case {
        std::string settings;
        std::string reason;
    } cases[] = {
        {dir / "missing/setting.ini", "No such file or directory"},
        {dir / "file/setting.ini", "Not a directory"},
    };
    // Both paths fail before any permission matters, so these cases hold for root too: the first
    // lacks its folder, the second uses a plain file as one.
    for (const Case& c : cases) {
        Result r = RunServer(dir, "--settings " + c.settings);
        EXPECT_EQ(r.status, 1) << c.settings;
        EXPECT_EQ(r.err, "Morvalen: ロックファイル" + c.settings +
                             ".lockを作成できません: " + c.reason + "\n");
    }
    // A folder the server may not write to: as a user that is not root.
    std::string prefix = Unprivileged();
    if (prefix.empty()) GTEST_SKIP() << "cannot run as an unprivileged user";
    std::filesystem::create_directories(dir / "ro");
    // Without write permission on the folder the lock file cannot be created, though the folder
    // can still be entered.
    chmod((dir / "ro").c_str(), 0555);
    // The other user has to get through the outer folder to reach "ro". Otherwise the same
    // "Permission denied" could come from the wrong folder and the case would prove nothing.
    chmod(dir.path().c_str(), 0755);
    Result r = RunServer(dir, "--settings " + (dir / "ro/setting.ini"), prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Morvalen: ロックファイル" + (dir / "ro/setting.ini") +
                         ".lockを作成できません: Permission denied\n");
    // --check finds the same.
    Result check = RunServer(dir, "--check --settings " + (dir / "ro/setting.ini"), prefix);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("error: ロックファイル" + (dir / "ro/setting.ini") +
                             ".lockを作成できません: Permission denied\n"),
              std::string::npos)
        << check.out;
}

TEST(ServiceFailures, NeitherServiceUpIsAFailureAfterTheMessages) {
    support::Daemon d;
    platform::CAsyncSocket web, chat;
    // The test's own sockets hold both ports until the end of the case. The Daemon object is never
    // started; it only supplies the ports and the folder.
    ASSERT_TRUE(web.Create(d.webPort) && web.Listen());
    ASSERT_TRUE(chat.Create(d.chatPort) && chat.Listen());
    // This text has no Address line, so one found after the run shows that the server wrote the
    // file itself.
    support::WriteFile(d.SettingsPath(), Settings(d.webPort, d.chatPort));
    Result r = RunServer(d.dir, "--settings " + d.SettingsPath());
    EXPECT_EQ(r.status, 1);
    auto inUse = [](int port) {
        return "Morvalen: ポート" + std::to_string(port) +
               "番がすでに他のアプリケーションで使われているため、リスニングを開始できません。"
               "使用するポート番号を変更してください。\n";
    };
    // The order is part of the check: the web failure, one status line, then the chat failure,
    // with no second status line after it.
    EXPECT_EQ(r.err, inUse(d.webPort) + kBothStopped + inUse(d.chatPort));
    // The settings are still saved, as at every stop.
    EXPECT_NE(support::ReadFile(d.SettingsPath()).find("Address="), std::string::npos);
}

// Under the unit (--require-all) a service that cannot listen fails the
// start, with the reason, and exit 3 (which the unit does not restart);
// without it the other service runs on.
TEST(ServiceFailures, RequireAllFailsTheStartWhenOneServiceCannotListen) {
    support::Daemon d;
    platform::CAsyncSocket web;
    ASSERT_TRUE(web.Create(d.webPort) && web.Listen());
    support::WriteFile(d.SettingsPath(), Settings(d.webPort, d.chatPort));
    Result r = RunServer(d.dir, "--require-all --settings " + d.SettingsPath());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("ポート" + std::to_string(d.webPort) + "番がすでに"), std::string::npos)
        << r.err;
}

// One service fails with 61206 and its reason; the other runs on.
TEST(ServiceFailures, EachBadPortOrAddressNamesItself) {
    struct Case {
        const char* name;
        std::string webExtra;  // after the web port line
        std::string webPort;   // replaces the port when not empty
        std::string message;   // %d: the web port
    } cases[] = {
        {"letters", "", "abc",
         "ポート0番のリスニングを開始できません。[WebSrv] "
         "Portは1から65535までの数で指定してください。"},
        {"no digits", "", " ",
         "ポート0番のリスニングを開始できません。[WebSrv] "
         "Portは1から65535までの数で指定してください。"},
        {"above the range", "", "70000",
         "ポート70000番のリスニングを開始できません。[WebSrv] Portは1から65535までの数で指定して"
         "ください。"},
        {"host name", "Address=example.org\n", "",
         "ポート%d番のリスニングを開始できません。[WebSrv] Address=example.orgはIPv4アドレスでも"
         "localhostでもありません。"},
        {"three parts", "Address=127.0.1\n", "",
         "ポート%d番のリスニングを開始できません。[WebSrv] Address=127.0.1はIPv4アドレスでも"
         "localhostでもありません。"},
        {"not this machine", "Address=192.0.2.1\n", "",
         "ポート%d番のリスニングを開始できません。[WebSrv] Address=192.0.2.1はこのマシンのアドレス"
         "ではありません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::Daemon d;
        std::string settings = Settings(d.webPort, d.chatPort, c.webExtra);
        // The first "Port=" is the web one, and 5 is its length, so just the digits are replaced:
        // with port 43210 and "abc", "Port=43210" becomes "Port=abc" and the chat port stays as it
        // was.
        if (!c.webPort.empty())
            settings.replace(settings.find("Port=") + 5, std::to_string(d.webPort).size(),
                             c.webPort);
        support::WriteFile(d.SettingsPath(), settings);
        // The web service is meant to fail here, so the loop below waits for the chat side's
        // status line instead, for at most 500 times 10 ms.
        ASSERT_TRUE(d.Start(false)) << d.Stderr();
        const std::string chatUp = "Morvalen   Web:停止中   Chat:稼働中\n";
        for (int i = 0; i < 500 && d.Stderr().find(chatUp) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string message = c.message;
        // Only the address cases carry %d, because the port is then a free one known at run time.
        // The port cases spell out their number: text that is no number is reported as port 0,
        // while 70000 is shown as written.
        size_t at = message.find("%d");
        if (at != std::string::npos) message.replace(at, 2, std::to_string(d.webPort));
        // The whole error output is compared, so an extra message would fail too. The web failure
        // and the status with both stopped come before the chat service is up.
        EXPECT_EQ(d.Stderr(), "Morvalen: " + message + "\n" + kBothStopped + chatUp);
        EXPECT_TRUE(support::Daemon::Accepts(d.chatPort));
        EXPECT_EQ(d.Stop(), 0);
    }
}

TEST(ServiceFailures, APrivilegedPortNamesTheCapabilityAndTheManPage) {
    std::string prefix = Unprivileged();
    if (prefix.empty()) GTEST_SKIP() << "cannot run as an unprivileged user";
    if (support::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start").substr(0, 4) != "1024")
        GTEST_SKIP() << "this machine lets anyone listen below 1024";
    // A plain user given the capability (the unit's sandbox) may listen there.
    std::string status = support::ReadFile("/proc/self/status");
    // The label with its tab is 8 characters long and 16 hex digits follow. Bit 10 is
    // CAP_NET_BIND_SERVICE: 0000000000000400 shifted right by 10 gives 1, and the test is skipped.
    // Root needs no such look, as the prefix drops its capabilities.
    size_t eff = status.find("CapEff:\t");
    if (geteuid() != 0 && eff != std::string::npos &&
        (std::stoull(status.substr(eff + 8, 16), nullptr, 16) >> 10 & 1))
        GTEST_SKIP() << "this user may listen below 1024";
    support::TempDir dir;
    // The unprivileged server has to be able to create its lock file here and use the settings
    // file; otherwise --check would report the lock as a fault as well.
    chmod(dir.path().c_str(), 0777);
    support::WriteFile(dir / "setting.ini", Settings(80, support::FreePort()));
    chmod((dir / "setting.ini").c_str(), 0666);
    // The chat port is free, so the server runs on: --check says the same.
    Result r = RunServer(dir, "--check --settings " + (dir / "setting.ini"), prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error: ポート80番のリスニングを開始できません。1024番未満のポートで待ち"
                         "受けるには権限(CAP_NET_BIND_SERVICE)が必要です。別のポートを使うか、"
                         "「man 5 morvalen-settings」の[WebSrv] Portを参照してください。\n"),
              std::string::npos)
        << r.out;
}

// The advice for a port below 1024 points where the server package leads:
// a manual page it installs, whose Port entry tells of the capability.
TEST(ServiceFailures, ThePrivilegedPortAdviceNamesAPageTheServerPackageShips) {
    // The text is taken from the constant in the program's own sources, so a change of the advice
    // is checked against the manual page and the install rule without a copy to keep in step.
    const std::string advice = core::kReasonPrivilegedPort;
    EXPECT_EQ(advice.find("README"), std::string::npos) << advice;
    ASSERT_NE(advice.find("「man 5 morvalen-settings」の[WebSrv] Port"), std::string::npos) << advice;
    const std::string install = support::ReadFile(SOURCE_DIR "/cmake/Install.cmake");
    // The rule is matched as text, line break and indentation included, so reformatting it in
    // Install.cmake fails this test even if it installs the same file.
    EXPECT_NE(install.find("install(FILES ${CMAKE_BINARY_DIR}/man/morvalen-settings.5.gz\n"
                           "        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT server)"),
              std::string::npos);
    const std::string page = support::ReadFile(SOURCE_DIR "/share/man/morvalen-settings.5.in");
    // This finds Port only as the first entry of the [WebSrv] section, so moving another entry
    // before it breaks the match.
    size_t web = page.find(".SS [WebSrv]\n.TP\n.BR Port ");
    ASSERT_NE(web, std::string::npos);
    // The matched heading has a "\n.TP\n" of its own at offset 12. Starting at 20 skips it, so the
    // search stops at the next entry and a capability named only there does not count. If no entry
    // follows, substr runs to the end of the page.
    size_t next = page.find("\n.TP\n", web + 20);
    const std::string port = page.substr(web, next - web);
    EXPECT_NE(port.find("CAP_NET_BIND_SERVICE"), std::string::npos) << port;
    EXPECT_NE(port.find("setcap cap_net_bind_service=+ep"), std::string::npos) << port;
}

TEST(ServiceFailures, ABoundServiceIsNotReachableOnAnotherLocalAddress) {
    for (const char* address : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(address);
        support::Daemon d;
        d.WriteSettings(std::string("Address=") + address + "\n",
                        std::string("Address=") + address + "\n");
        ASSERT_TRUE(d.Start()) << d.Stderr();
        // Linux routes all of 127/8 to the loopback interface.
        EXPECT_TRUE(Reaches("127.0.0.1", d.webPort));
        EXPECT_TRUE(Reaches("127.0.0.1", d.chatPort));
        // These refusals show that the bind address took effect; a server listening on every
        // interface would answer here as well.
        EXPECT_FALSE(Reaches("127.0.0.2", d.webPort));
        EXPECT_FALSE(Reaches("127.0.0.2", d.chatPort));
        EXPECT_EQ(d.Stop(), 0);
        std::string saved = support::ReadFile(d.SettingsPath());
        // The address has to come back as it was written, directly after its port: "localhost" is
        // not turned into 127.0.0.1.
        EXPECT_NE(saved.find(std::string("Port=") + std::to_string(d.webPort) +
                             "\nAddress=" + address + "\n"),
                  std::string::npos)
            << saved;
        EXPECT_NE(saved.find(std::string("Port=") + std::to_string(d.chatPort) +
                             "\nAddress=" + address + "\n"),
                  std::string::npos)
            << saved;
    }
    // Without an address every interface listens.
    support::Daemon d;
    ASSERT_TRUE(d.Start()) << d.Stderr();
    // The same probe that was refused above succeeds now, so those refusals came from the address
    // setting and not from the machine.
    EXPECT_TRUE(Reaches("127.0.0.2", d.webPort));
}

TEST(SettingsCheck, GoodSettingsPassWithoutATrace) {
    support::TempDir dir;
    int web = support::FreePort(), chat = support::FreePort();
    std::string file = dir / "setting.ini";
    support::WriteFile(file, Settings(web, chat, "", "Address=127.0.0.1\n"));
    std::string base = dir.path() + "/";
    // The sample folders lie beside the program, while the folders to be made lie beside the
    // settings file; the expected output names both.
    std::string samples = std::filesystem::path(MORVALEND_PATH).parent_path().string() + "/";
    Result r = RunServer(dir, "--check --settings " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    // The lines are compared as one text, so their order counts too. The web service has no
    // Address and is reported on every address, the chat service on the one it was given.
    EXPECT_EQ(r.out, "ok: settings file " + file + "\n" + "ok: web port " + std::to_string(web) +
                         " on every address\n" + "ok: chat port " + std::to_string(chat) +
                         " on 127.0.0.1\n" + "ok: web root " + base +
                         "public_html/ is made at start from " + samples + "public_html\n" +
                         "ok: system folder " + base + "system_html/ is made at start from " +
                         samples + "system_html\n" + "ok: access-log folder " + base +
                         "http_log/ is created at start\n" + "ok: chat-log folder " + base +
                         "chat_log/ is created at start\n" + "settings " + file +
                         ": test is successful\n");
    EXPECT_EQ(r.err, "");
    // Nothing was made, written or left listening.
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    // Besides the settings, only the two output files of RunServer may be there: no lock file and
    // no folders.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"run.err", "run.out", "setting.ini"}));
    EXPECT_FALSE(support::Daemon::Accepts(web));

    // With the server running on the same file, its ports are its own.
    support::Daemon d;
    ASSERT_TRUE(d.Start()) << d.Stderr();
    // The running server already holds both ports, so trying them would report them as in use. The
    // check has to notice the server and still end with 0.
    Result running = RunServer(d.dir, "--check --settings " + d.SettingsPath());
    EXPECT_EQ(running.status, 0) << running.out;
    EXPECT_NE(
        running.out.find("ok: a server runs on this settings file; its ports are not tried\n"
                         "ok: web port " +
                         std::to_string(d.webPort) + " on every address (the running server's)\n"),
        std::string::npos)
        << running.out;
}

TEST(SettingsCheck, BadSettingsListEveryFaultAndFail) {
    support::TempDir dir;
    int taken = support::FreePort();
    platform::CAsyncSocket blocker;
    ASSERT_TRUE(blocker.Create(taken) && blocker.Listen());
    std::string base = dir.path() + "/";
    std::filesystem::create_directories(dir / "sys");
    // Only the 404 page exists, so the pages for 400, 403 and 503 are three separate faults.
    support::WriteFile(dir / "sys/404.htm", "x");
    // A plain file where the log path needs a folder gives "Not a directory", which creating
    // folders at start could not cure.
    support::WriteFile(dir / "file", "");
    std::string file = dir / "setting.ini";
    // The folders are written without a final slash, and the messages show them with one. The web
    // root is set by hand and missing, which is a fault, unlike the default root that is made at
    // start.
    support::WriteFile(file, "[WebSrv]\nPort=" + std::to_string(taken) + "\nRoot=" + base +
                                 "www\nSystem=" + base + "sys\nLog=" + base + "file/log\n" +
                                 "[ChatSrv]\nPort=abc\nLog=" + base + "chat\n");
    Result r = RunServer(dir, "--check --settings " + file);
    EXPECT_EQ(r.status, 1);
    // The 7 faults are the two ports, the web root, three error pages and the access-log folder.
    // The missing chat-log folder is no fault, since its parent exists and the start creates it.
    EXPECT_EQ(r.out,
              "ok: settings file " + file + "\n" + "error: ポート" + std::to_string(taken) +
                  "番がすでに他のアプリケーションで使われているため、リスニングを開始できません。"
                  "使用するポート番号を変更してください。\n" +
                  "error: ポート0番のリスニングを開始できません。[ChatSrv] Portは1から65535までの"
                  "数で指定してください。\n" +
                  "error: web root " + base + "www/: No such file or directory\n" +
                  "ok: system folder " + base + "sys/\n" + "error: error page " + base +
                  "sys/400.htm: No such file or directory (its answers fall back to the bare "
                  "503)\n" +
                  "error: error page " + base +
                  "sys/403.htm: No such file or directory (its answers fall back to the bare "
                  "503)\n" +
                  "error: error page " + base +
                  "sys/503.htm: No such file or directory (its answers fall back to the bare "
                  "503)\n" +
                  "error: access-log folder " + base +
                  "file/log/: Not a directory (nothing is logged)\n" + "ok: chat-log folder " +
                  base + "chat/ is created at start\n" + "settings " + file +
                  ": test failed (7 faults)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "chat"));
}

// [WebSrv] TrustedProxy: an entry that is no address is named by --check
// and at start (where the rest still counts); the value is saved as written,
// and a file that never set the key gets none.
TEST(SettingsCheck, TrustedProxyEntriesAreAddressesOrLocalhost) {
    support::TempDir dir;
    int web = support::FreePort(), chat = support::FreePort();
    std::string file = dir / "setting.ini";
    const std::string value = "localhost, proxy.lan";
    support::WriteFile(file, Settings(web, chat, "TrustedProxy=" + value + "\n"));
    Result r = RunServer(dir, "--check --settings " + file);
    EXPECT_EQ(r.status, 1);
    // The tests run under a Japanese locale (support/Daemon.h).
    EXPECT_NE(r.out.find("error: [WebSrv] TrustedProxy=localhost, proxy.lan: proxy.lanは"
                         "IPv4アドレスでもlocalhostでもないため、無視します。\n"),
              std::string::npos)
        << r.out;
    // A space alone separates entries as well as a comma with a space does; the report joins them
    // with a comma and a space either way.
    support::WriteFile(file, Settings(web, chat, "TrustedProxy=127.0.0.1 10.0.0.2\n"));
    r = RunServer(dir, "--check --settings " + file);
    EXPECT_NE(r.out.find("ok: trusted proxies 127.0.0.1, 10.0.0.2\n"), std::string::npos) << r.out;

    support::Daemon d;
    d.WriteSettings("TrustedProxy=" + value + "\n");
    // The warning is a message: the start is waited for by hand.
    ASSERT_TRUE(d.Start(false)) << d.Stderr();
    for (int i = 0; i < 500 && !(support::Daemon::Accepts(d.webPort) &&
                                 support::Daemon::Accepts(d.chatPort));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(d.Stderr().find("Morvalen: [WebSrv] TrustedProxy=localhost, proxy.lan: proxy.lanは"
                              "IPv4アドレスでもlocalhostでもないため、無視します。\n"),
              std::string::npos)
        << d.Stderr();
    // The settings are saved at the stop, so the file is read only afterwards.
    EXPECT_EQ(d.Stop(), 0);
    // The newlines on both sides make this a match of the whole line: the refused entry is still
    // in the saved value, and nothing was reordered or added.
    EXPECT_NE(support::ReadFile(d.SettingsPath()).find("\nTrustedProxy=" + value + "\n"),
              std::string::npos);

    support::Daemon plain;
    ASSERT_TRUE(plain.Start()) << plain.Stderr();
    EXPECT_EQ(plain.Stop(), 0);
    EXPECT_EQ(support::ReadFile(plain.SettingsPath()).find("TrustedProxy"), std::string::npos);
}

// A copy of the program in a folder it may not write to, run by a user that
// is not root: its settings go to the user's configuration folder.
TEST(DefaultSettings, AReadOnlyProgramFolderUsesTheUsersConfigurationFolder) {
    bool bRoot = geteuid() == 0;
    if (bRoot && system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    support::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(dir / "bin");
    // The default settings path depends on where the program lies, so a copy in a folder of the
    // test's own is needed to make that folder read-only.
    std::filesystem::copy_file(MORVALEND_PATH, dir / "bin/morvalend");
    chmod((dir / "bin").c_str(), 0555);
    std::string home = dir / "home", xdg = dir / "xdg";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(xdg);
    std::string as = bRoot ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    if (bRoot) {
        // 65534 is the usual number of nobody and nogroup. That user has to own both folders to
        // create its configuration below them.
        chown(home.c_str(), 65534, 65534);
        chown(xdg.c_str(), 65534, 65534);
    }
    std::string program = dir / "bin/morvalend";
    // env -i clears the environment, so only the variables given here can steer the choice.
    // Without a "Settings file: " line the whole help text is returned, and a failed comparison
    // then shows it.
    auto settingsLine = [&](const std::string& env) {
        std::string help = support::Capture("env -i " + env + " " + as + program + " -h");
        size_t at = help.find("Settings file: ");
        return at == std::string::npos ? help : help.substr(at, help.find('\n', at) - at);
    };
    EXPECT_EQ(settingsLine("HOME=" + home),
              "Settings file: " + home + "/.config/morvalen/setting.ini");
    EXPECT_EQ(settingsLine("HOME=" + home + " XDG_CONFIG_HOME=" + xdg),
              "Settings file: " + xdg + "/morvalen/setting.ini");
    // A relative XDG_CONFIG_HOME is ignored and the folder below HOME is used, as if the variable
    // were not set.
    EXPECT_EQ(settingsLine("HOME=" + home + " XDG_CONFIG_HOME=relative"),
              "Settings file: " + home + "/.config/morvalen/setting.ini");

    // A run makes the private folder, takes its lock and saves there. It
    // listens on the default ports, so only in a network namespace of its own.
    if (!bRoot || system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace for a run on the default ports";
    // The order of the wrappers matters: unshare needs root, so it comes before setpriv gives root
    // up. timeout sends TERM after one second and then reports a status of its own, so only a
    // normal exit is asked for below, not its value.
    int rc = system(("cd / && env -i HOME=" + home + " unshare -n timeout -s TERM 1 " + as +
                     program + " >/dev/null 2>&1")
                        .c_str());
    EXPECT_TRUE(WIFEXITED(rc)) << rc;
    std::string folder = home + "/.config/morvalen";
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Only the owner may enter the new folder. The lock file inside it stays after the run, while
    // the program's folder gets no settings file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(folder + "/setting.ini"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/setting.ini.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bin/setting.ini"));
}

}  // namespace

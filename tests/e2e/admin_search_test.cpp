// morvalenctl search: the channel's chat logs, newest first, as text and as
// JSON, bounded by --since and --limit; bad options are usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"

using chattest::ChatClient;
using chattest::Sjis;

namespace {

// What one finished morvalenctl run left behind: its exit code, or -1 when the shell did not exit
// normally, and all it wrote to stdout and stderr. The tests lay out log files in a daemon's temp
// folder, start the server, then judge each search by these three values.
struct CtlRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool through the shell, so args is pasted in as it stands and may hold several words or
// its own quotes. The output files have fixed names in the daemon's folder and each run overwrites
// them, so two runs on one daemon must not overlap.
CtlRun Ctl(const support::Daemon& d, const std::string& args) {
    std::string out = d.dir / "ctl.out", err = d.dir / "ctl.err";
    // A run still going after 30 seconds is ended by timeout(1), which then exits with 124, so a
    // hang fails the status check.
    std::string cmd = "timeout 30 " + std::string(MORVALENCTL_PATH) + " --settings '" +
                      d.SettingsPath() + "' " + args + " </dev/null >" + out + " 2>" + err;
    int rc = system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, support::ReadFile(out), support::ReadFile(err)};
}

TEST(AdminSearch, FindsTheChannelsLinesNewestFirstWithinItsBounds) {
    support::Daemon d;
    d.env["LANG"] = "C.UTF-8";
    std::filesystem::create_directories(d.dir / "chat_log");
    const std::string old = d.dir / "chat_log/lobby_26_1230_2200.txt";
    // Only the 22:00 and 22:06 lines hold "tea" in some letter case; 22:05 must stay out of the
    // results for it.
    support::WriteFile(old, "(22:00) ann >> Tea time\r\n(22:05) bob >> " + Sjis("お茶です") +
                                "\r\n(22:06) bob >> tea, " + Sjis("お茶") + "\r\n");
    // Dates the file at 23:00 that evening, after its last line, not at the moment the test wrote
    // it.
    tm t{};
    strptime("2026-12-30 23:00", "%Y-%m-%d %H:%M", &t);
    // -1 lets mktime work out daylight saving itself; the zero from t{} would claim there is none.
    t.tm_isdst = -1;
    utimbuf times{mktime(&t), mktime(&t)};
    utime(old.c_str(), &times);
    d.WriteSettings("", "", "", "[lobby]\n[other]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient a(d.chatPort);
    a.Join("lobby", "cy");
    a.Msg("more TEA please");
    // Waits for the server's answer, so the message has been handled before the search runs.
    a.Block();

    CtlRun r = Ctl(d, "search lobby tea");
    EXPECT_EQ(r.status, 0) << r.err;
    // A result starts with "YYYY-MM-DD HH:MM ": 10 characters of date, 17 up to the name. The live
    // message's time cannot be known beforehand, so the comparison starts at 17.
    const std::string today = r.out.substr(0, 10);
    EXPECT_EQ(r.out.substr(17),
              "cy: more TEA please\n2026-12-30 22:06 bob: tea, お茶\n"
              "2026-12-30 22:00 ann: Tea time\n")
        << r.out;
    // Every word must occur, in any order: 22:00 lacks the first and 22:05 the second.
    r = Ctl(d, "search lobby お茶 tea");
    EXPECT_EQ(r.out, "2026-12-30 22:06 bob: tea, お茶\n");
    r = Ctl(d, "search lobby tea --limit 1");
    EXPECT_NE(r.out.find("cy: more TEA please\nmore results are older"), std::string::npos)
        << r.out;
    r = Ctl(d, "search lobby tea --since " + today);
    EXPECT_EQ(r.out.find("2026-12-30"), std::string::npos) << r.out;
    EXPECT_EQ(Ctl(d, "search other tea").out, "no results\n");

    r = Ctl(d, "--json search lobby お茶");
    // A mark is start and length in characters, not bytes: "tea, " takes 0 to 4, so お茶 is [5,2].
    EXPECT_NE(
        r.out.find("{\"results\":[{\"date\":\"2026-12-30\",\"time\":\"22:06\",\"name\":\"bob\","
                   "\"text\":\"tea, お茶\",\"marks\":[[5,2]],\"file\":\"lobby_26_1230_2200.txt\""),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"more\":false"), std::string::npos) << r.out;

    // Status 2 is a malformed command, 1 a well-formed one naming an unknown channel.
    struct Bad {
        const char* args;
        int status;
    } bad[] = {{"search lobby", 2},
               {"search lobby tea --since 2026-02-30", 2},
               {"search lobby tea --limit 0", 2},
               {"search nowhere tea", 1},
               {"status --limit 3", 2}};
    for (const Bad& b : bad) EXPECT_EQ(Ctl(d, b.args).status, b.status) << b.args;
}

// morvalenctl often runs as root and reads the files the server names:
// a link there is not followed, a FIFO does not make it wait, and a log's
// control bytes never reach the terminal raw.
TEST(AdminSearch, ReadsOnlyRegularFilesAndEscapesTheirControls) {
    support::Daemon d;
    d.env["LANG"] = "C.UTF-8";
    std::filesystem::create_directories(d.dir / "chat_log");
    // Holds the searched word, so following the link would show up in the results.
    support::WriteFile(d.dir / "secret.txt", "(10:00) root >> secret tea\r\n");
    std::filesystem::create_symlink(d.dir / "secret.txt",
                                    d.dir / "chat_log/lobby_26_1229_2200.txt");
    // Nobody opens this for writing, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo((d.dir / "chat_log/lobby_26_1228_2200.txt").c_str(), 0600), 0);
    support::WriteFile(d.dir / "chat_log/lobby_26_1227_2200.txt",
                       "(22:00) ann >> tea \x1b]0;owned\x07\x1b[2J\x7f\r\n");
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();

    CtlRun r = Ctl(d, "search lobby tea");  // a FIFO that waited would hang here
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    // Proves the regular file was read; without it the absence checks would pass on empty output.
    EXPECT_NE(r.out.find("ann: tea "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x7f'), std::string::npos) << r.out;
    r = Ctl(d, "--json search lobby tea");
    // DEL is escaped too, though JSON itself demands that only below 0x20.
    EXPECT_NE(r.out.find("tea \\u001b]0;owned\\u0007\\u001b[2J\\u007f\""), std::string::npos)
        << r.out;
}

// The settings may name the chat-log folder relative to the server's
// working folder; morvalenctl runs from another.
TEST(AdminSearch, FindsTheLogsOfAFolderGivenRelative) {
    support::Daemon d;
    std::filesystem::create_directories(d.dir / "rel_logs");
    support::WriteFile(d.dir / "rel_logs/lobby_26_1230_2200.txt", "(22:00) ann >> Tea time\r\n");
    d.WriteSettings("", "Log=rel_logs/\n", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    // From the same folder the relative path would resolve anyway and the test would prove
    // nothing.
    ASSERT_NE(std::filesystem::current_path(), d.dir.path());
    const CtlRun r = Ctl(d, "search lobby tea");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ann: Tea time"), std::string::npos) << r.out << r.err;
}

}  // namespace

// Moderation through the real morvalend and morvalenctl: a member removed,
// names and addresses banned (for a time, across a restart), an
// announcement, the flood bound, and the audit lines in the journal
// (stderr) for each.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
#include "support/Daemon.h"

using chattest::ChatClient;
using chattest::Sjis;
using doortest::DoorClient;

namespace {

// One finished run of the control program: its exit status, or -1 when the shell did not exit
// normally, with both output streams whole.
struct CtlRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the control program to its end through the shell. All runs share the same three ctl.* files
// in the daemon's folder and overwrite them, so two runs must not overlap. Input comes from a file
// even when empty, so a command that reads stdin meets its end at once and cannot hang the test.
CtlRun Ctl(const support::Daemon& d, const std::string& args, const std::string& input = "") {
    std::string in = d.dir / "ctl.in", out = d.dir / "ctl.out", err = d.dir / "ctl.err";
    support::WriteFile(in, input);
    // The settings path is quoted here but args is not: the shell splits it, so a test must quote
    // a text of several words itself, as in --reason 'no more'.
    std::string cmd = MORVALENCTL_PATH + std::string(" --settings '") + d.SettingsPath() + "' " +
                      args + " <" + in + " >" + out + " 2>" + err;
    int rc = system(cmd.c_str());
    // system() gives a wait status, not an exit code: an exit with 2 comes back as 512 and has to
    // be unpacked before it is compared.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, support::ReadFile(out), support::ReadFile(err)};
}

// Lets Python's own parser judge the text: a parse error makes the interpreter exit non-zero, so
// malformed JSON gives false.
bool IsJson(const std::string& dir, const std::string& text) {
    support::WriteFile(dir + "/j.json", text);
    return system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + dir + "/j.json")
                      .c_str()) == 0;
}

// What the server says to a member it speaks to (its name is SrvName).
std::string ServerMsg(const std::string& sjisText) {
    // The star stands where a time has been masked. The text has to be in the TCP side's encoding,
    // hence Sjis() at the callers; a door gets UTF-8, so its tests spell the block out.
    return "CMD:MSG\nUSER:Morvalen\nDATE:*\nDAT:" + sjisText + "\n\n";
}

// Says that the user name is already in use. A ban is refused over TCP with these same words, so a
// test for a ban must make sure that no member of that name is logged in, or the reply proves
// nothing.
const std::string kNameTaken =
    "CMD:LOGIN\nRES:ERR\nDAT:" + Sjis("ユーザー名が重複しています。ユーザー名を変更してください") +
    "\n\n";

// The start of an audit line for a command run by this test: 5 for a thing done, 4 for a refusal.
// The control program is a child of the test, so the uid is our own. It stops at the bracket
// because what stands inside depends on the machine.
std::string AuditPrefix(int level) {
    return "<" + std::to_string(level) + ">Morvalen audit: uid " + std::to_string(getuid()) + " (";
}

// Gives each test a running server of its own with two channels, so that a test can tell what
// touches one channel from what touches all of them.
class Moderation : public ::testing::Test {
protected:
    // Writes the settings and starts the server. A test that needs other chat settings must stop
    // the server SetUp started before it calls this again.
    void StartServer(const std::string& chatExtra = "") {
        const std::string share = std::string(SOURCE_DIR) + "/share/";
        d.env["LANG"] = "C.UTF-8";
        d.WriteSettings("Root=" + share + "public_html/\nSystem=" + share + "system_html/\n",
                        chatExtra, "", "[lobby]\n[jazz]\n");
        ASSERT_TRUE(d.Start()) << d.Stderr();
    }
    void SetUp() override { StartServer(); }

    // A login is told to the members already in the channel. Blocks are read in order, so a test
    // must read such an arrival away before it expects anything else from an older member.
    std::unique_ptr<ChatClient> Member(const std::string& channel, const std::string& name) {
        auto c = std::make_unique<ChatClient>(d.chatPort);
        c->Join(channel, name);
        return c;
    }
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    std::unique_ptr<DoorClient> Door() {
        auto c = std::make_unique<DoorClient>(d.webPort);
        EXPECT_TRUE(c->Open());
        return c;
    }
    // The door's login reply for name in lobby.
    std::string DoorLogin(DoorClient& c, const std::string& name) {
        // The channel has to be chosen before the login. The answer to that choice is read and
        // dropped, so the next text is the login reply. After a successful login the member list
        // follows as a text of its own, which is left for the caller.
        c.Send("CMD:SRV\nDAT:lobby\n\n");
        c.NextText();
        c.Send("CMD:LOGIN\nUSER:" + name + "\n\n");
        return chattest::MaskTimes(c.NextText());
    }

    // The channel's chat log once it holds text, times masked.
    std::string LogOf(const std::string& channel, const std::string& text) {
        // Asks again every 10 ms, up to 300 times, about three seconds. Callers pass the last line
        // they expect: once it is there, the lines written before it are there too and can be
        // checked in the same text.
        std::string found;
        for (int i = 0; i < 300; ++i) {
            if (DIR* dp = opendir((d.dir / "chat_log").c_str())) {
                // The file name goes on after the channel with more than the test can know, so it
                // is found by its start. The underscore belongs to the match: a file of lobby2 is
                // not taken for one of lobby.
                while (dirent* e = readdir(dp))
                    if (std::string(e->d_name).rfind(channel + "_", 0) == 0)
                        found = d.dir / ("chat_log/" + std::string(e->d_name));
                closedir(dp);
            }
            std::string log = chattest::MaskTimes(support::ReadFile(found));
            if (!found.empty() && log.find(text) != std::string::npos) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Time is up: what the log holds now is returned all the same, so that the failing check
        // can print it.
        return chattest::MaskTimes(support::ReadFile(found));
    }

    support::Daemon d;
};

TEST_F(Moderation, KickLogsATcpAndADoorMemberOff) {
    auto ann = Member("lobby", "ann");
    auto bob = Member("lobby", "bob");
    ann->Block();  // bob's arrival
    auto door = Door();
    ASSERT_EQ(DoorLogin(*door, "carol").rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);
    door->NextText();  // the member list
    // Carol's arrival. Bob's copy must be read as well, or it would stand where the kick's message
    // is expected below.
    ann->Block();
    bob->Block();

    CtlRun r = Ctl(d, "kick lobby bob --reason spam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged bob off lobby (spam)\n");
    // Told why, then logged off as a channel's removal does, then closed.
    EXPECT_EQ(bob->Block(), ServerMsg(Sjis("管理者により退室させられました：spam")));
    // The order matters to the clients: the reason has to come before LOGOFF, as nothing can be
    // read after the close.
    EXPECT_EQ(bob->Block(), "CMD:LOGOFF\n\n");
    EXPECT_TRUE(bob->Closed());
    EXPECT_EQ(ann->Block(), "CMD:USR\nMODE:DEL\nUSER:bob\n\n");
    EXPECT_EQ(door->NextText(), "CMD:USR\nMODE:DEL\nUSER:bob\n\n");
    // The logoff line is written after the line that gives the reason, so waiting for it makes
    // both present; the check then wants them directly one after the other.
    const std::string log = LogOf("lobby", "bob" + Sjis("がログオフ"));
    EXPECT_NE(log.find("(*) bob(127.0.0.1)" + Sjis("は管理者により退室させられました：spam") +
                       "\r\n(*) bob" + Sjis("がログオフ") + "\r\n"),
              std::string::npos)
        << log;

    // The door member: the same blocks, as text frames, then the close.
    r = Ctl(d, "--json kick lobby carol");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true,\"message\":\"logged carol off lobby\"}\n");
    EXPECT_EQ(chattest::MaskTimes(door->NextText()),
              "CMD:MSG\nUSER:Morvalen\nDATE:*\nDAT:管理者により退室させられました\n\n");
    EXPECT_EQ(door->NextText(), "CMD:LOGOFF\n\n");
    EXPECT_TRUE(door->Closed());
    EXPECT_EQ(ann->Block(), "CMD:USR\nMODE:DEL\nUSER:carol\n\n");

    // Refusals and bad usage.
    const struct {
        // Status 1 is a well-formed command that was refused, 2 a command that is wrong in itself,
        // such as --for on a kick. A null err leaves the wording on stderr unchecked.
        const char* args;
        int status;
        const char* err;
    } cases[] = {
        {"kick lobby nobody", 1, "morvalenctl: no member named nobody is logged in to lobby\n"},
        {"kick nowhere ann", 1, "morvalenctl: no channel named nowhere\n"},
        {"kick lobby", 2, nullptr},
        {"kick lobby ann --for 1m", 2, nullptr},
    };
    for (const auto& c : cases) {
        r = Ctl(d, c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.err) EXPECT_EQ(r.err, c.err) << c.args;
    }
    EXPECT_EQ(Ctl(d, "--json kick lobby nobody").status, 1);

    const std::string e = d.Stderr();
    EXPECT_NE(e.find(AuditPrefix(5)), std::string::npos) << e;
    EXPECT_NE(e.find("): kick channel=lobby name=bob reason=spam: logged bob off lobby (spam)\n"),
              std::string::npos)
        << e;
    // The refused kick was given no reason, so its line has no reason field, unlike bob's above.
    EXPECT_NE(e.find("): kick channel=lobby name=nobody: refused: no member named nobody"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(AuditPrefix(4)), std::string::npos) << e;
}

TEST_F(Moderation, BannedNamesAndAddressesAreRefusedAtLogin) {
    auto ann = Member("lobby", "ann");
    auto bob = Member("lobby", "bob");
    ann->Block();

    // A ban logs off the member it covers now.
    CtlRun r = Ctl(d, "ban lobby bob --for 1h --reason flood");
    ASSERT_EQ(r.status, 0) << r.err;
    // The end is local time with its offset: eight characters of digits and colons for the time,
    // then a sign and four digits, as in +0900.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("banned name bob from lobby until "
                                                   "\\d{4}-\\d\\d-\\d\\dT[0-9:]{8}[-+]\\d{4} "
                                                   "\\(flood\\); logged off 1 member\n")))
        << r.out;
    EXPECT_EQ(bob->Block(), ServerMsg(Sjis("管理者により退室させられました：flood")));
    EXPECT_EQ(bob->Block(), "CMD:LOGOFF\n\n");
    EXPECT_EQ(ann->Block(), "CMD:USR\nMODE:DEL\nUSER:bob\n\n");

    // TCP: the refusal the desktop clients know; then the close.
    ChatClient again(d.chatPort);
    // Select and Login are separate here because the reply to the login is what is tested.
    again.Select("lobby");
    EXPECT_EQ(again.Login("bob"), kNameTaken);
    EXPECT_TRUE(again.Closed());
    EXPECT_NE(LogOf("lobby", Sjis("がログインに失敗"))
                  .find("(*) bob(127.0.0.1)" + Sjis("がログインに失敗") + "\r\n"),
              std::string::npos);
    // The door: words of its own that the page shows.
    auto door = Door();
    EXPECT_TRUE(std::regex_match(
        DoorLogin(*door, "bob"),
        std::regex("CMD:LOGIN\nRES:ERR\nDAT:この名前またはアドレスは、このチャンネルに入れません"
                   "（\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\dまで）\n\n")));
    // Only that channel, only that name; a rename to it is refused too.
    ChatClient jazzBob(d.chatPort);
    // This bob stays logged in: together with ann he makes the two members whom the address ban
    // below logs off.
    jazzBob.Select("jazz");
    EXPECT_EQ(jazzBob.Login("bob").rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);
    // Without this check a member could log in under a free name and then take the banned one. The
    // refusal leaves ann logged in under her old name.
    ann->Send({{"CMD", "USR"}, {"NEW", "bob"}});
    EXPECT_EQ(ann->Block(), "CMD:USR\nMODE:CHANGE\nRES:ERR\nOLD:ann\nNEW:bob\n\n");

    r = Ctl(d, "bans");
    // Tabs part channel, kind, target, end, asker and reason. The whole output must match, so this
    // is also the single ban in force.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("lobby\tname\tbob\t[0-9T:+-]+\tuid \\d+ \\([^)]*\\)\tflood\n")))
        << r.out;
    r = Ctl(d, "--json bans");
    EXPECT_TRUE(IsJson(d.Dir(), r.out)) << r.out;
    EXPECT_NE(
        r.out.find("{\"channel\":\"lobby\",\"kind\":\"name\",\"target\":\"bob\",\"until\":\""),
        std::string::npos)
        << r.out;

    // An address in every channel: everyone from it goes, nobody comes in.
    r = Ctl(d, "ban --all 127.0.0.1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "banned address 127.0.0.1 from every channel with no end; logged off 2 members\n");
    // The connection is accepted and a channel can be chosen; the address is refused at the login,
    // in the same words as a name.
    ChatClient eve(d.chatPort);
    eve.Select("jazz");
    EXPECT_EQ(eve.Login("eve"), kNameTaken);
    EXPECT_EQ(Ctl(d, "unban --all 127.0.0.1").out,
              "lifted the ban of address 127.0.0.1 in every channel\n");
    // A refused login ends in a close, so trying again takes a new connection.
    ChatClient eve2(d.chatPort);
    eve2.Select("jazz");
    EXPECT_EQ(eve2.Login("eve").rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);

    // Again 1 is a refusal and 2 bad usage: an unknown unit (5q), no channel, a channel beside
    // --all, an end given to unban, a length of zero.
    const struct {
        const char* args;
        int status;
    } cases[] = {
        {"unban lobby nobody", 1},          {"ban nowhere bob", 1},
        {"ban lobby bob --for 5q", 2},      {"ban bob", 2},
        {"ban --all lobby bob", 2},         {"unban lobby bob --for 1m", 2},
        {"--json ban lobby x --for 0s", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(Ctl(d, c.args).status, c.status) << c.args;
    // Bob's ban has outlived the lifting of the address ban. The empty list afterwards also shows
    // that none of the refused commands above left a ban behind.
    EXPECT_EQ(Ctl(d, "unban lobby bob").status, 0);
    EXPECT_EQ(Ctl(d, "bans").out, "no bans\n");
}

TEST_F(Moderation, BansExpireAndSurviveARestart) {
    // Two seconds must be enough for the next command and bob's first login, which has to meet the
    // ban while it still runs.
    ASSERT_EQ(Ctl(d, "ban --all bob --for 2s").status, 0);
    ASSERT_EQ(Ctl(d, "ban lobby eve --reason 'no more'").status, 0);
    {
        ChatClient bob(d.chatPort);
        bob.Select("lobby");
        EXPECT_EQ(bob.Login("bob"), kNameTaken);
    }
    // Kept beside the settings, not in them.
    EXPECT_EQ(support::ReadFile(d.SettingsPath()).find("eve"), std::string::npos);
    // Kind, channel, name, then the end, where 0 means no end.
    EXPECT_NE(support::ReadFile(d.SettingsPath() + ".bans").find("name\tlobby\teve\t0\t"),
              std::string::npos);

    // Gone by itself, with a line in the journal.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    {
        ChatClient bob(d.chatPort);
        bob.Select("lobby");
        EXPECT_EQ(bob.Login("bob").rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);
    }
    // The line in the journal may come later than the login that already works, so it is waited
    // for, up to 200 times 10 ms.
    for (int i = 0; i < 200 && d.Stderr().find("ended") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(
        d.Stderr().find("<5>Morvalen audit: expiry: ban of name bob in every channel ended\n"),
        std::string::npos)
        << d.Stderr();

    // The settings are not written anew, so the second start finds the ban file of the first.
    // Eve's ban must be the whole list: bob's, which ran out, does not come back.
    d.Stop();
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_TRUE(std::regex_match(Ctl(d, "bans").out,
                                 std::regex("lobby\tname\teve\tno end\tuid [^\t]+\tno more\n")));
    ChatClient eve(d.chatPort);
    eve.Select("lobby");
    EXPECT_EQ(eve.Login("eve"), kNameTaken);
}

// A ban file the server cannot read is kept as it is: no ban of ours is
// saved over it, and the journal says why.
TEST_F(Moderation, AnUnreadableBanFileIsNeverWrittenOver) {
    // The file is read at start, so the server from SetUp has to be down while the bad one is put
    // in place.
    d.Stop();
    const std::string bad = "# edited by hand\nname\tlobby\teve\tsoon\t0\troot\t\n";
    support::WriteFile(d.SettingsPath() + ".bans", bad);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_NE(d.Stderr().find("<3>Morvalen audit: start: the ban file " + d.SettingsPath() +
                              ".bans cannot be read (line 2 is not a ban)"),
              std::string::npos)
        << d.Stderr();
    // The ban is refused outright instead of being held in memory alone, where the next restart
    // would lose it.
    CtlRun r = Ctl(d, "ban lobby bob");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be read at start, so it is not written over"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(support::ReadFile(d.SettingsPath() + ".bans"), bad);

    // Mended by hand: the reload puts it in force.
    support::WriteFile(d.SettingsPath() + ".bans", "name\tlobby\teve\t0\t0\troot\t\n");
    // A reload that can read the file also lifts the block on writing, so the same ban that was
    // refused above now works.
    ASSERT_EQ(Ctl(d, "reload").status, 0);
    ChatClient eve(d.chatPort);
    eve.Select("lobby");
    EXPECT_EQ(eve.Login("eve"), kNameTaken);
    EXPECT_EQ(Ctl(d, "ban lobby bob").status, 0);
    // The asker of eve's ban is the word from the file, that of bob's the uid of this test. With
    // no reason given, a row ends after the asker.
    EXPECT_TRUE(std::regex_match(
        Ctl(d, "bans").out,
        std::regex("lobby\tname\teve\tno end\troot\nlobby\tname\tbob\tno end\tuid [^\n]+\n")));
}

TEST_F(Moderation, AnnounceReachesEveryMemberAndStays) {
    auto ann = Member("lobby", "ann");
    auto joe = Member("jazz", "joe");

    CtlRun r = Ctl(d, "announce lobby 'back in 5'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "announced to 1 member in lobby\n");
    EXPECT_EQ(ann->Block(), ServerMsg("back in 5"));
    r = Ctl(d, "--json announce --all 'going down'");
    EXPECT_EQ(r.out, "{\"ok\":true,\"message\":\"announced to 2 members in every channel\"}\n");
    EXPECT_EQ(ann->Block(), ServerMsg("going down"));
    // Joe's first block is the second announcement, which proves that the one for lobby did not
    // reach jazz.
    EXPECT_EQ(joe->Block(), ServerMsg("going down"));
    EXPECT_EQ(Ctl(d, "announce 音楽 plain").status, 1);  // no such channel
    // A single argument is taken as the text and goes to every channel; with two, the first is the
    // channel.
    EXPECT_EQ(Ctl(d, "announce 'to all'").out, "announced to 2 members in every channel\n");
    EXPECT_EQ(Ctl(d, "announce").status, 2);
    EXPECT_EQ(Ctl(d, "announce --all lobby text").status, 2);

    // In the history of a newcomer and in the chat log.
    ChatClient late(d.chatPort);
    late.Select("lobby");
    const std::string reply = late.Login("late");
    // The history is numbered from the oldest line, and announcements stand in it like a member's
    // own messages.
    EXPECT_NE(reply.find("DAT0:(*) Morvalen >> back in 5\nDAT1:(*) Morvalen >> going down\n"),
              std::string::npos)
        << reply;
    EXPECT_NE(LogOf("lobby", "to all").find("(*) Morvalen >> back in 5\r\n"), std::string::npos);
    EXPECT_NE(d.Stderr().find("): announce channel=lobby text=back in 5: announced to 1 member"),
              std::string::npos);
}

// A block is lines: a line break in an operator's text would end the MSG
// early and make the rest read as fields or blocks of its own.
TEST_F(Moderation, TextsWithALineBreakAreRefused) {
    auto ann = Member("lobby", "ann");
    // A lone carriage return counts as a line break too. The single quotes carry the breaks
    // through the shell unchanged.
    for (const char* args :
         {"announce lobby 'hi\n\nCMD:LOGOFF'", "announce 'a\rb'",
          "kick lobby ann --reason 'x\nCMD:LOGOFF'", "ban lobby bob --reason 'x\ny'"}) {
        const CtlRun r = Ctl(d, args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.out << r.err;
    }
    ASSERT_EQ(Ctl(d, "announce lobby fine").status, 0);
    // This is the first block ann gets since her login, so nothing of the refused announcements or
    // of the kick reached her.
    EXPECT_EQ(ann->Block(), ServerMsg("fine"));
    EXPECT_EQ(Ctl(d, "bans").out, "no bans\n");
}

TEST_F(Moderation, AFloodPastMessageRateIsDroppedThenLoggedOff) {
    // SetUp has already started a server without the bound, so it is stopped and started again
    // with three messages as the rate.
    d.Stop();
    StartServer("MessageRate=3\n");
    auto ann = Member("lobby", "ann");
    auto bob = Member("lobby", "bob");
    ann->Block();
    for (int i = 0; i < 5; ++i) bob->Msg("m" + std::to_string(i));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bob->Block(), "CMD:MSG\nUSER:bob\nDATE:*\nDAT:m" + std::to_string(i) + "\n\n");
        EXPECT_EQ(ann->Block(), "CMD:MSG\nUSER:bob\nDATE:*\nDAT:m" + std::to_string(i) + "\n\n");
    }
    // The fourth is dropped and told once; the fifth is dropped silently.
    EXPECT_EQ(bob->Block(), ServerMsg(Sjis("発言が多すぎます。しばらくの間、発言は届きません")));
    // An empty result means that no block came within the given milliseconds.
    EXPECT_EQ(bob->Block(500), "");
    EXPECT_EQ(ann->Block(300), "");
    // TEL counts too, and nothing of it goes out.
    bob->Send({{"CMD", "TEL"}, {"DAT", "psst"}, {"TARGET", "ann"}});
    EXPECT_EQ(ann->Block(300), "");

    // Asked before bob sends more, since the next messages log him off and he would be gone from
    // the list.
    CtlRun r = Ctl(d, "members lobby");
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("lobby\tbob\t127\\.0\\.0\\.1\t[^\t]+\tmuted\n")))
        << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("lobby\tann\t127\\.0\\.0\\.1\t[^\t]+\tactive\n")))
        << r.out;
    EXPECT_NE(
        Ctl(d, "--json members").out.find("\"name\":\"bob\",\"address\":\"127.0.0.1\",\"login\""),
        std::string::npos);
    EXPECT_NE(Ctl(d, "--json members").out.find("\"state\":\"muted\""), std::string::npos);

    // Going on past three times the bound: logged off.
    for (int i = 0; i < 4; ++i) bob->Msg("more");
    EXPECT_EQ(bob->Block(), ServerMsg(Sjis("管理者により退室させられました：発言が多すぎます")));
    EXPECT_EQ(bob->Block(), "CMD:LOGOFF\n\n");
    EXPECT_TRUE(bob->Closed());
    // The next thing ann sees is his leaving: none of the four messages was passed on.
    EXPECT_EQ(ann->Block(), "CMD:USR\nMODE:DEL\nUSER:bob\n\n");
}

TEST_F(Moderation, AuditLinesNameTheAskerAndNeverAPassword) {
    // The password goes in through stdin, so it is on no command line; the audit line may say no
    // more than that one was set.
    ASSERT_EQ(Ctl(d, "channel add rock --password-stdin", "s3cret-pw\n").status, 0);
    ASSERT_EQ(Ctl(d, "channel set rock --password-stdin", "an0ther-pw\n").status, 0);
    EXPECT_EQ(Ctl(d, "channel add lobby").status, 1);
    EXPECT_EQ(Ctl(d, "status").status, 0);  // asks, changes nothing: no line
    // A signal has no asker with a uid, so its audit line names SIGHUP in that place.
    kill(d.pid, SIGHUP);
    for (int i = 0; i < 300 && d.Stderr().find("SIGHUP: reload") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Taken once, after the reload's line has come, so the lines of all the commands before it are
    // in this copy.
    const std::string e = d.Stderr();
    EXPECT_EQ(e.find("s3cret-pw"), std::string::npos) << e;
    EXPECT_EQ(e.find("an0ther-pw"), std::string::npos) << e;
    EXPECT_NE(e.find(AuditPrefix(5)), std::string::npos) << e;
    EXPECT_NE(
        e.find("): channel-add name=rock password=(set): added channel rock with a password\n"),
        std::string::npos)
        << e;
    EXPECT_NE(e.find(AuditPrefix(4)), std::string::npos) << e;
    EXPECT_NE(e.find("): channel-add name=lobby: refused: a channel named lobby exists\n"),
              std::string::npos)
        << e;
    EXPECT_EQ(e.find(" status"), std::string::npos) << e;
    EXPECT_NE(e.find("<5>Morvalen audit: SIGHUP: reload: "), std::string::npos) << e;
    // Each audit line is one line, opening with its priority.
    std::regex audit("^<[345]>Morvalen audit: [^\n]+$");
    for (size_t at = e.find("Morvalen audit:"); at != std::string::npos;
         at = e.find("Morvalen audit:", at + 1)) {
        // Goes back from the match to the line break before it. The first line of all has none and
        // starts at 0.
        const size_t start = e.rfind('\n', at) == std::string::npos ? 0 : e.rfind('\n', at) + 1;
        // If the last line has no break yet, the length becomes huge and substr cuts it at the end
        // of the text.
        const std::string line = e.substr(start, e.find('\n', at) - start);
        EXPECT_TRUE(std::regex_match(line, audit)) << line;
    }
}

}  // namespace

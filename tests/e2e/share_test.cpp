// Sharing a file through the door against the real morvalend: the upload,
// the message every client gets, the chat log, the download byte for byte
// with its headers, the bounds (size, quota, one at a time),
// a page that gives up, and a channel whose removal takes its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/ChatClient.h"
#include "e2e/ShareClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"

namespace {

using chattest::ChatClient;
using doortest::DoorClient;
using namespace sharetest;

// Each test gets its own daemon and folder, and has to call StartServer before anyone connects:
// the daemon reads its settings at that point, so a bound such as ShareQuota cannot be added later
// by the test.
class Sharing : public ::testing::Test {
protected:
    // webExtra is pasted in right after the Share line, so each setting in it needs its own line
    // end, as in "ShareLimit=1\nShareQuota=2\n".
    void StartServer(const std::string& webExtra = "") {
        const std::string share = std::string(SOURCE_DIR) + "/share/";
        // The slash binds tighter than the plus, so d.dir / "http_log/" is joined as a path first
        // and then added to the text.
        d.WriteSettings("Root=" + share + "public_html/\nSystem=" + share + "system_html/\nLog=" +
                            d.dir / "http_log/" + "\nShare=" + Dir() + "\n" + webExtra,
                        "", "", "[lobby]\n[jazz]\n");
        ASSERT_TRUE(d.Start(true)) << d.Stderr();
    }
    // The Share setting and the checks of the stored files both use this one path, so the tests
    // look where the server writes.
    std::string Dir() const { return d.dir / "files/"; }
    // The target goes on the wire as it is, so it must already be percent-encoded. The empty line
    // ends the request, which has no headers.
    webtest::Reply Get(const std::string& target) const {
        return webtest::Parse(support::HttpRaw(d.webPort, "GET " + target + " HTTP/1.0\r\n\r\n"));
    }
    support::Daemon d;
};

TEST_F(Sharing, AnImageGoesToEveryMemberAsItsAddressAndComesBackByteForByte) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    ChatClient tcp(d.chatPort);
    tcp.Join("lobby", "bob");
    // Bob's arrival is announced to alice. It has to be read here, or it would stand in front of
    // the answer to her share request.
    EXPECT_EQ(alice->NextText().rfind("CMD:USR\nMODE:ADD\n", 0), 0u);

    const std::string png = Png();
    std::string why;
    const std::string address = Share(*alice, d.webPort, "写真 1.png", png, &why);
    ASSERT_FALSE(address.empty()) << why;
    // The id is 32 lower-case hex digits. The name follows as percent-encoded UTF-8, three bytes
    // for each of the two kanji, with the space as %20.
    EXPECT_TRUE(
        std::regex_match(address, std::regex("http://127\\.0\\.0\\.1:[0-9]+/share/[0-9a-f]{32}/"
                                             "%E5%86%99%E7%9C%9F%201\\.png")))
        << address;
    // An ordinary MSG from the member: the TCP client sees the address line.
    EXPECT_EQ(tcp.Block(), "CMD:MSG\nUSER:alice\nDATE:*\nDAT:" + address + "\n\n");
    // The sender gets the same line as the others; its time is masked because it differs from run
    // to run.
    EXPECT_EQ(chattest::MaskTimes(alice->NextText()),
              "CMD:MSG\nUSER:alice\nDATE:*\nDAT:" + address + "\n\n");

    webtest::Reply r = Get(Target(address, d.webPort));
    EXPECT_EQ(r.status, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, png);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    // The plain filename holds one underscore for each byte it cannot show: two kanji of three
    // bytes and one space make seven, then "1.png". The filename* form carries the real name.
    EXPECT_EQ(r.Header("Content-Disposition"),
              "inline; filename=\"_______1.png\"; filename*=UTF-8''%E5%86%99%E7%9C%9F%201.png");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'none'; frame-ancestors 'self'; sandbox");
    EXPECT_EQ(r.Header("Content-length"), std::to_string(png.size()));

    // The chat log keeps the line; the file is under its id, not its name.
    std::string log;
    // The name of the log file is not fixed here, so whatever the folder holds is joined and
    // searched.
    for (const auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
        log += support::ReadFile(e.path().string());
    EXPECT_NE(log.find("alice >> " + address), std::string::npos) << log;
    // "/share/" is 7 characters long, and the 32 of the id come right after it.
    const std::string id = address.substr(address.find("/share/") + 7, 32);
    EXPECT_EQ(Folder(Dir()), (std::vector<std::string>{id, id + ".inf"}));
}

TEST_F(Sharing, TheTypeComesFromTheBytesAndOnlyImagesAreShownInPlace) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, because the webp sample has zero bytes inside;
        // its length of 16 is given by hand.
        std::string bytes;
        const char* type;
        const char* disposition;
    } cases[] = {
        {"report.pdf", Pdf(), "application/pdf", "attachment"},
        {"photo.jpg", "\xFF\xD8\xFF\xE0 jfif", "image/jpeg", "inline"},
        {"anim.gif", "GIF89a....", "image/gif", "inline"},
        {"pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", "inline"},
        {"notes.txt", "plain words\n", "text/plain", "attachment"},
        // What a name claims counts for nothing against the bytes.
        {"fake.png", "<html><script>alert(1)</script>", "application/octet-stream", "attachment"},
        {"page.htm", "<html><script>alert(1)</script>", "application/octet-stream", "attachment"},
        {"logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>",
         "application/octet-stream", "attachment"},
        {"run.js", "alert(1)", "application/octet-stream", "attachment"},
    };
    for (const Case& c : cases) {
        std::string why;
        std::string address = Share(*alice, d.webPort, c.name, c.bytes, &why);
        ASSERT_FALSE(address.empty()) << c.name << ": " << why;
        // Alice is sent her own message too. Left unread, it would be taken for the server's
        // answer to the next share.
        alice->NextText();  // the MSG
        webtest::Reply r = Get(Target(address, d.webPort));
        EXPECT_EQ(r.body, c.bytes) << c.name;
        EXPECT_EQ(r.Header("Content-Type"), c.type) << c.name;
        // rfind from position 0 is a test for a prefix. The semicolon ends the word, and the file
        // name after it differs for each case.
        EXPECT_EQ(r.Header("Content-Disposition").rfind(std::string(c.disposition) + ";", 0), 0u)
            << c.name << ": " << r.Header("Content-Disposition");
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    }
}

TEST_F(Sharing, RefusalsSayWhyAndStoreNothing) {
    StartServer("ShareLimit=1\nShareQuota=2\n");
    auto alice = Member(d.webPort, "alice");
    // ShareLimit counts in units of 1 << 20 bytes: 1048577 is refused and 1048576 on the next line
    // is accepted. The quota of 2 leaves room, so it is the limit that speaks.
    EXPECT_EQ(Ask(*alice, d.webPort, "big.bin", (1 << 20) + 1), "ERR LIMIT");
    // The upload is granted but no byte is sent, so it stays open. That is what makes the next
    // request ERR BUSY.
    EXPECT_EQ(Ask(*alice, d.webPort, "ok.bin", 1 << 20).rfind("OK ", 0), 0u);
    // One at a time: the second waits for the first.
    EXPECT_EQ(Ask(*alice, d.webPort, "second.bin", 10), "ERR BUSY");
    // The page gives up: what came is gone.
    SendBytes(*alice, std::string(1000, 'x'));
    alice->Send("CMD:SHARE\nSTOP:1\n\n");
    EXPECT_EQ(alice->NextText(), "CMD:SHARE\nRES:ERR\nERR:STOPPED\n\n");
    // The STOPPED answer has been read, so the 1000 bytes of the unfinished upload must be gone by
    // now. The two refused requests have left nothing either.
    EXPECT_TRUE(Folder(Dir()).empty());
    // Bad requests.
    alice->Send("CMD:SHARE\nNAME:a\nSIZE:ten\nBASE:" + Base(d.webPort) + "\n\n");
    EXPECT_EQ(alice->NextText(), "CMD:SHARE\nRES:ERR\nERR:SIZE\n\n");
    alice->Send("CMD:SHARE\nNAME:a\nSIZE:10\nBASE:javascript:alert(1)//\n\n");
    // The base becomes the start of an address that clients are shown, so a scheme such as
    // javascript: is refused.
    EXPECT_EQ(alice->NextText(), "CMD:SHARE\nRES:ERR\nERR:BASE\n\n");
    // Still a member in good standing.
    alice->Send("CMD:MSG\nDAT:still here\n\n");
    EXPECT_NE(alice->NextText().find("DAT:still here"), std::string::npos);
    EXPECT_TRUE(Folder(Dir()).empty());
}

TEST_F(Sharing, MoreBytesThanAnnouncedCloseTheMemberAndLeaveNothing) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    ASSERT_EQ(Ask(*alice, d.webPort, "x.bin", 10).rfind("OK ", 0), 0u);
    // Opcode 0x2 is a binary frame. It brings 11 bytes where 10 were announced, one more than the
    // upload may take.
    alice->SendRaw(doortest::MakeFrame({0x2, std::string(11, 'x')}));
    doortest::Frame f = alice->Next();
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(f.CloseCode(), 1008);
    EXPECT_TRUE(alice->Closed());
    EXPECT_TRUE(Folder(Dir()).empty());
}

TEST_F(Sharing, OverTheQuotaTheOldestGoFirst) {
    StartServer("ShareQuota=1\n");
    auto alice = Member(d.webPort, "alice");
    // 600 << 10 is 614400 bytes. One such file fits the quota of 1048576, two make 1228800 and do
    // not, so the second pushes out the first.
    const std::string first = Share(*alice, d.webPort, "a.bin", std::string(600 << 10, 'a'));
    ASSERT_FALSE(first.empty());
    alice->NextText();
    EXPECT_EQ(Get(Target(first, d.webPort)).status, "HTTP/1.0 200 OK");
    const std::string second = Share(*alice, d.webPort, "b.bin", std::string(600 << 10, 'b'));
    ASSERT_FALSE(second.empty());
    alice->NextText();
    EXPECT_EQ(Get(Target(first, d.webPort)).status, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(Get(Target(second, d.webPort)).body, std::string(600 << 10, 'b'));
    EXPECT_EQ(Folder(Dir()).size(), 2u);  // one file and its facts
    // Larger than the whole folder may hold: refused before a byte.
    EXPECT_EQ(Ask(*alice, d.webPort, "huge.bin", (1 << 20) + 1), "ERR QUOTA");
}

// morvalenctl with args; its exit status and standard output.
std::pair<int, std::string> Ctl(const support::Daemon& d, const std::string& args) {
    const std::string out = d.dir / "ctl.out";
    // args goes in unquoted, so the shell splits it into words. Error text lands in the same file,
    // which lets a failed check print it, and each call overwrites the last output.
    const std::string cmd = std::string(MORVALENCTL_PATH) + " --settings '" + d.SettingsPath() +
                            "' " + args + " >" + out + " 2>&1";
    int rc = system(cmd.c_str());
    // system gives a wait status, not an exit code; -1 stands for a command that did not exit
    // normally.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, support::ReadFile(out)};
}

TEST_F(Sharing, TheOperatorListsAndRemovesSharesAndAChannelTakesItsOwn) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    const std::string a = Share(*alice, d.webPort, "a.txt", "one\n");
    alice->NextText();
    const std::string b = Share(*alice, d.webPort, "b.pdf", Pdf());
    alice->NextText();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string idA = a.substr(a.find("/share/") + 7, 32);
    const std::string idB = b.substr(b.find("/share/") + 7, 32);

    auto [rc, text] = Ctl(d, "shares");
    EXPECT_EQ(rc, 0) << text;
    // regex_match has to cover the whole output, so there are exactly two lines, in the order of
    // the uploads. Size 4 is "one\n"; the time is matched by its characters alone.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex("lobby\talice\ta\\.txt\t4\t[-0-9T:+]+\t" + idA + "\nlobby\talice\tb\\.pdf\t" +
                   std::to_string(Pdf().size()) + "\t[-0-9T:+]+\t" + idB + "\n")))
        << text;
    auto [rcJ, json] = Ctl(d, "--json shares lobby");
    EXPECT_EQ(rcJ, 0);
    // The piece compared stops after the size, before anything that changes with the run.
    EXPECT_NE(json.find("{\"id\":\"" + idA +
                        "\",\"channel\":\"lobby\",\"member\":\"alice\","
                        "\"name\":\"a.txt\",\"type\":\"text/plain\",\"size\":4,"),
              std::string::npos)
        << json;
    EXPECT_EQ(Ctl(d, "shares jazz").second, "no shared files\n");

    auto [rcR, removed] = Ctl(d, "share remove " + idA);
    EXPECT_EQ(rcR, 0) << removed;
    EXPECT_EQ(Get(Target(a, d.webPort)).status, "HTTP/1.0 404 Not Found");
    // The id was removed just above, so the same command now fails with 1.
    EXPECT_EQ(Ctl(d, "share remove " + idA).first, 1);
    // An id that is really a path must be refused, and the settings file must still be there
    // afterwards.
    EXPECT_EQ(Ctl(d, "share remove ../setting.ini").first, 1);
    EXPECT_TRUE(std::filesystem::exists(d.SettingsPath()));

    // The channel goes, and its files with it.
    auto [rcC, gone] = Ctl(d, "channel remove lobby");
    EXPECT_EQ(rcC, 0) << gone;
    EXPECT_EQ(Get(Target(b, d.webPort)).status, "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(Folder(Dir()).empty());
}

// A renamed channel keeps its files: they are listed and removed under the
// new name, and a later channel of the old name does not take them over.
TEST_F(Sharing, ARenamedChannelKeepsItsFiles) {
    StartServer();
    auto alice = Member(d.webPort, "alice");
    const std::string a = Share(*alice, d.webPort, "a.txt", "one\n");
    alice->NextText();
    ASSERT_FALSE(a.empty());
    // Alice leaves first, so this rename meets a channel without her connection. The second half
    // of the test renames while a member is connected.
    alice.reset();

    auto [rcS, set] = Ctl(d, "channel set lobby --name hall");
    ASSERT_EQ(rcS, 0) << set;
    EXPECT_EQ(Ctl(d, "shares lobby").second, "no shared files\n");
    EXPECT_EQ(Ctl(d, "shares hall").second.rfind("hall\talice\ta.txt\t4\t", 0), 0u);
    // A new lobby comes and goes while hall holds the file. If files were tied to the name they
    // were shared under, this removal would take it.
    ASSERT_EQ(Ctl(d, "channel add lobby").first, 0);
    ASSERT_EQ(Ctl(d, "channel remove lobby").first, 0);
    EXPECT_EQ(Get(Target(a, d.webPort)).status, "HTTP/1.0 200 OK");
    // This also frees the name hall for the second rename below.
    ASSERT_EQ(Ctl(d, "channel remove hall").first, 0);
    EXPECT_EQ(Get(Target(a, d.webPort)).status, "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(Folder(Dir()).empty());

    // A file that arrives across the rename is the renamed channel's too.
    ASSERT_EQ(Ctl(d, "channel add lobby").first, 0);
    auto bob = Member(d.webPort, "bob");
    // Four bytes are announced and none sent yet, so the upload is open while the channel changes
    // its name.
    ASSERT_EQ(Ask(*bob, d.webPort, "b.txt", 4).rfind("OK ", 0), 0u);
    ASSERT_EQ(Ctl(d, "channel set lobby --name hall").first, 0);
    SendBytes(*bob, "two\n");
    // DONE means the file is stored, so the listing after it cannot come too early.
    EXPECT_EQ(bob->NextText().rfind("CMD:SHARE\nRES:DONE\n", 0), 0u);
    EXPECT_EQ(Ctl(d, "shares hall").second.rfind("hall\tbob\tb.txt\t4\t", 0), 0u);
}

}  // namespace

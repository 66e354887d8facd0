// The WebSocket door against the real morvalend: the upgrade and what is not
// one, the frame rules over a real socket, a door member and a TCP member in
// one channel, the chat log, the room-log ZIP with a page's key, keep-alive
// and the send bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
#include "support/Daemon.h"

namespace {

using chattest::ChatClient;
using chattest::Sjis;
using doortest::DoorClient;
using doortest::Frame;
using doortest::FrameSpec;
using doortest::MakeFrame;

// "HH:MM" in a block as it comes through the door.
std::string MaskTimes(const std::string& text) { return chattest::MaskTimes(text); }

const std::string kZatsudan = "雑談";  // a channel with a Japanese name

class ChatDoor : public ::testing::Test {
protected:
    void StartServer(const std::vector<std::string>& args = {}) {
        const std::string share = std::string(SOURCE_DIR) + "/share/";
        d.WriteSettings("Root=" + share + "public_html/\nSystem=" + share +
                            "system_html/\nLog=" + d.dir / "http_log/" + "\n",
                        // A member above its queue bound for a second is dropped.
                        "SlowReader=1\n", "",
                        "[lobby]\nMSG=" + Sjis("ようこそ") + "\n[secret]\n" +
                            "PASS=j+TBFFEoHAlKZXjm3b9e7Q==\n[" + Sjis(kZatsudan) + "]\n");
        ASSERT_TRUE(d.Start(true, args)) << d.Stderr();
    }
    void SetUp() override { StartServer(); }

    // A door member logged in to lobby; its login reply and member list read.
    std::unique_ptr<DoorClient> DoorMember(const std::string& name) {
        auto c = std::make_unique<DoorClient>(d.webPort);
        EXPECT_TRUE(c->Open());
        c->Send("CMD:SRV\nDAT:lobby\n\n");
        EXPECT_EQ(c->NextText(), "CMD:SRV\nRES:OK\nDAT0:ようこそ\nLINE:1\nDAT:lobby\n\n");
        c->Send("CMD:LOGIN\nUSER:" + name + "\n\n");
        EXPECT_EQ(c->NextText().rfind("CMD:LOGIN\nRES:OK\nUSER:" + name + "\n", 0), 0u);
        EXPECT_EQ(c->NextText().rfind("CMD:USR\nMODE:ALL\n", 0), 0u);
        return c;
    }

    // The access log's lines, status code and path only ("101 /chat").
    std::vector<std::string> AccessLog() {
        std::vector<std::string> lines;
        for (const auto& e : std::filesystem::directory_iterator(d.dir / "http_log")) {
            std::string text = support::ReadFile(e.path().string());
            static const std::regex line(
                "(\\d+),127\\.0\\.0\\.1\\(127\\.0\\.0\\.1\\),[^,]*,([^,]*),.*\r\n");
            for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
                lines.push_back((*it)[1].str() + " " + (*it)[2].str());
        }
        return lines;
    }

    support::Daemon d;
};

TEST_F(ChatDoor, RfcSampleKeyGetsItsAcceptKeyAndTheAccessLogALine) {
    DoorClient c(d.webPort);
    EXPECT_EQ(c.Upgrade(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
                  doortest::kSampleAccept +
                  "\r\nX-Content-Type-Options: nosniff\r\n"
                  "Content-Security-Policy: frame-ancestors 'self'\r\n\r\n");
    // The channel list: names in UTF-8, the password mark, logged-in counts.
    auto member = DoorMember("ドア");
    c.Send("CMD:LIST\n\n");
    EXPECT_EQ(c.NextText(),
              "CMD:LIST\nNAME0:lobby\nPASS0:NONE\nUSERS0:1\nNAME1:secret\nPASS1:NEED\nUSERS1:0\n"
              "NAME2:" +
                  kZatsudan + "\nPASS2:NONE\nUSERS2:0\nLINE:3\n\n");
    EXPECT_EQ(AccessLog(), (std::vector<std::string>{"101 /chat", "101 /chat"}));
}

TEST_F(ChatDoor, OnlyAGoodUpgradeOfChatOpensTheDoor) {
    const std::string host = "127.0.0.1:" + std::to_string(d.webPort);
    auto upgrade = [&](const std::string& headers) {
        return doortest::UpgradeRequest(d.webPort, headers);
    };
    std::string noVersion = upgrade("");
    noVersion.replace(noVersion.find("Sec-WebSocket-Version: 13\r\n"), 27, "");
    std::string otherVersion = upgrade("");
    otherVersion.replace(otherVersion.find("Version: 13"), 11, "Version: 8");
    struct Row {
        const char* name;
        std::string request;
        std::string status;  // the answer's first line
    } rows[] = {
        {"plain GET of /chat is routed as before", "GET /chat HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found"},
        {"an upgrade of another path is routed as before",
         "GET /chat.htm HTTP/1.1\r\nHost: " + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.0 200 OK"},
        {"Origin of another host", upgrade("Origin: http://elsewhere.example\r\n"),
         "HTTP/1.0 403 Forbidden"},
        {"Origin of another port", upgrade("Origin: http://127.0.0.1:1\r\n"),
         "HTTP/1.0 403 Forbidden"},
        {"Origin of no site", upgrade("Origin: null\r\n"), "HTTP/1.0 403 Forbidden"},
        {"Origin of the page's own site", upgrade("Origin: http://" + host + "\r\n"),
         "HTTP/1.1 101 Switching Protocols"},
        {"key that is no 16 bytes of Base64", doortest::UpgradeRequest(d.webPort, "", "abc"),
         "HTTP/1.0 400 Bad Request"},
        {"no version", noVersion, "HTTP/1.0 400 Bad Request"},
        {"another version", otherVersion, "HTTP/1.0 426 Upgrade Required"},
    };
    std::vector<std::string> expectedLog;
    for (const Row& row : rows) {
        DoorClient c(d.webPort);
        std::string head = c.UpgradeWith(row.request);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), row.status) << row.name;
        if (row.status.find(" 426 ") != std::string::npos) {
            EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
        }
        expectedLog.push_back(row.status.substr(9, 3) + (row.request.rfind("GET /chat.htm", 0) == 0
                                                             ? " /chat.htm"
                                                             : " /chat"));
    }
    EXPECT_EQ(AccessLog(), expectedLog);
}

// The journal line of a refused Origin holds what the peer sent, escaped:
// no control byte of its Origin or its Host reaches the admin's terminal.
TEST_F(ChatDoor, ARefusedOriginWritesNoControlByteToTheJournal) {
    std::string request = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.webPort) +
                          "\x1b[2J\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: \x1b]0;owned\x07://x\r\n\r\n";
    DoorClient c(d.webPort);
    std::string head = c.UpgradeWith(request);
    ASSERT_EQ(head.rfind("HTTP/1.0 4", 0), 0u) << head;
    std::string journal;
    for (int i = 0; i < 200 && journal.find("Origin") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        journal = d.Stderr();
    }
    if (head.rfind("HTTP/1.0 403", 0) == 0) EXPECT_NE(journal.find("Origin"), std::string::npos);
    for (char ch : journal) {
        unsigned char u = static_cast<unsigned char>(ch);
        EXPECT_FALSE((u < 0x20 && ch != '\n') || u == 0x7F) << "byte " << int(u) << " in\n"
                                                            << journal;
    }
}

TEST_F(ChatDoor, FrameRulesOverARealSocket) {
    const std::string list = "CMD:LIST\n\n";
    const std::string pad(40000, 'p');  // two lines of it: a message past 64 KiB
    std::string big = "CMD:LIST\nPAD:" + pad + "\nPAD:" + pad + "\n\n";
    std::string invalid = "CMD:LIST\n\xC3\x28\n\n";
    // A header announcing one byte more than 1 MiB, with no payload behind it.
    std::string overMiB = "\x81\xFF";
    for (int shift = 56; shift >= 0; shift -= 8)
        overMiB += static_cast<char>(((1024 * 1024 + 1ull) >> shift) & 0xFF);
    overMiB += "abcd";
    struct Row {
        const char* name;
        std::string send;
        std::vector<std::pair<int, std::string>> replies;  // opcode and payload prefix
        int closeCode;  // the server's close frame; 0: the door stays open
    } rows[] = {
        {"masked text, 7-bit length", MakeFrame({0x1, list}), {{0x1, "CMD:LIST\nNAME0:"}}, 0},
        {"16-bit length",
         MakeFrame({0x1, "CMD:LIST\nPAD:" + std::string(300, 'p') + "\n\n"}),
         {{0x1, "CMD:LIST\n"}},
         0},
        {"64-bit length, lines past 64 KiB in all",
         MakeFrame({0x1, big}),
         {{0x1, "CMD:LIST\n"}},
         0},
        {"a short message in the 64-bit form",
         MakeFrame({0x1, list, true, true, 0, 64}),
         {{0x1, "CMD:LIST\n"}},
         0},
        {"fragments with a ping between them",
         MakeFrame({0x1, "CMD:LI", false}) + MakeFrame({0x9, "hi"}) + MakeFrame({0x0, "ST\n\n"}),
         {{0xA, "hi"}, {0x1, "CMD:LIST\n"}},
         0},
        {"a character split across fragments",
         MakeFrame({0x1, "CMD:LIST\nX:\xE3\x81", false}) + MakeFrame({0x0, "\x82\n\n"}),
         {{0x1, "CMD:LIST\n"}},
         0},
        {"the frame is the block: an empty line in it ends nothing",
         MakeFrame({0x1, "CMD:SRV\n\nDAT:lobby"}),
         {{0x1, "CMD:SRV\nRES:OK\n"}},
         0},
        {"ping is answered with its payload", MakeFrame({0x9, "ping!"}), {{0xA, "ping!"}}, 0},
        {"unsolicited pong is ignored",
         MakeFrame({0xA, "x"}) + MakeFrame({0x1, list}),
         {{0x1, "CMD:LIST\n"}},
         0},
        {"close 1000 is echoed", MakeFrame({0x8, std::string("\x03\xE8") + "bye"}), {}, 1000},
        {"close without a code gets one without", MakeFrame({0x8, ""}), {}, -1},
        {"unmasked frame", MakeFrame({0x1, list, true, false}), {}, 1002},
        {"reserved bit", MakeFrame({0x1, list, true, true, 0x40}), {}, 1002},
        {"unknown opcode", MakeFrame({0x3, "x"}), {}, 1002},
        {"continuation without a start", MakeFrame({0x0, list}), {}, 1002},
        {"fragmented ping", MakeFrame({0x9, "x", false}), {}, 1002},
        {"control frame over 125 bytes", MakeFrame({0x9, std::string(126, 'x')}), {}, 1002},
        {"binary message", MakeFrame({0x2, "\x01"}), {}, 1003},
        {"invalid UTF-8", MakeFrame({0x1, invalid}), {}, 1007},
        {"message over 1 MiB, told by the header alone", overMiB, {}, 1009},
        {"fragments over 1 MiB in all",
         MakeFrame({0x1, std::string(600000, 'x'), false}) +
             MakeFrame({0x0, std::string(600000, 'x')}),
         {},
         1009},
        {"a line over 64 KiB",
         MakeFrame({0x1, "CMD:MSG\nDAT:" + std::string(70000, 'x')}),
         {},
         1009},
    };
    for (const Row& row : rows) {
        DoorClient c(d.webPort);
        ASSERT_TRUE(c.Open()) << row.name;
        c.SendRaw(row.send);
        for (const auto& [opcode, prefix] : row.replies) {
            Frame f = c.Next();
            EXPECT_EQ(f.opcode, opcode) << row.name;
            EXPECT_EQ(f.payload.substr(0, prefix.size()), prefix) << row.name;
        }
        if (row.closeCode == 0) {
            c.Send(list);  // still open and in step
            EXPECT_EQ(c.NextText().rfind("CMD:LIST\n", 0), 0u) << row.name;
            continue;
        }
        Frame f = c.Next();
        EXPECT_EQ(f.opcode, 0x8) << row.name;
        EXPECT_EQ(f.CloseCode(), row.closeCode < 0 ? 0 : row.closeCode) << row.name;
        EXPECT_TRUE(c.Closed()) << row.name;
    }
    // A long reply takes the 16-bit and the 64-bit length forms. The line
    // bound counts Shift_JIS bytes: 30,000 kana are 60,000 of them (and
    // 90,000 bytes of UTF-8).
    auto member = DoorMember("long");
    std::string kana;
    for (int i = 0; i < 30000; ++i) kana += "あ";
    for (const std::string& text : {std::string(200, 'a'), kana}) {
        member->Send("CMD:MSG\nDAT:" + text + "\n\n");
        Frame f;
        do f = member->Next();
        while (f.opcode == 0x9);
        EXPECT_EQ(member->LastHeadLength(), text.size() < 65536 ? 4u : 10u) << text.size();
        EXPECT_NE(f.payload.find("\nDAT:" + text + "\n\n"), std::string::npos) << text.size();
    }
}

TEST_F(ChatDoor, DoorAndTcpMembersTalkInOneChannelAndTheLogStaysShiftJis) {
    auto door = DoorMember("ドア");
    ChatClient tcp(d.chatPort);
    tcp.Select("lobby");
    std::string members;
    tcp.Login(Sjis("端末"), &members);
    EXPECT_EQ(members, "CMD:USR\nMODE:ALL\nUSER0:" + Sjis("ドア") + "\nUSER1:" + Sjis("端末") +
                           "\nLINE:2\n\n");
    EXPECT_EQ(door->NextText(), "CMD:USR\nMODE:ADD\nUSER:端末\n\n");

    door->Send("CMD:MSG\nDAT:世界へ、こんにちは\n\n");
    EXPECT_EQ(tcp.Block(), Sjis("CMD:MSG\nUSER:ドア\nDATE:*\nDAT:世界へ、こんにちは\n\n"));
    EXPECT_EQ(MaskTimes(door->NextText()),
              "CMD:MSG\nUSER:ドア\nDATE:*\nDAT:世界へ、こんにちは\n\n");
    tcp.Msg(Sjis("やあ、ブラウザ"));
    EXPECT_EQ(MaskTimes(door->NextText()), "CMD:MSG\nUSER:端末\nDATE:*\nDAT:やあ、ブラウザ\n\n");
    tcp.Block();

    // A private message, a character CP932 lacks, a rename, a logoff.
    door->Send("CMD:TEL\nTARGET:端末\nDAT:内緒🍣\n\n");
    EXPECT_EQ(tcp.Block(), Sjis("CMD:TEL\nDATE:*\nDAT:内緒&#127843;\nUSER:ドア\nTARGET:端末\n\n"));
    EXPECT_EQ(MaskTimes(door->NextText()),
              "CMD:TEL\nDATE:*\nDAT:内緒🍣\nUSER:ドア\nTARGET:端末\n\n");
    door->Send("CMD:USR\nNEW:扉\n\n");
    EXPECT_EQ(tcp.Block(), Sjis("CMD:USR\nMODE:CHANGE\nRES:OK\nOLD:ドア\nNEW:扉\n\n"));
    door->NextText();
    door->Send("CMD:LOGOFF\n\n");
    Frame f = door->Next();
    EXPECT_EQ(f.opcode, 0x8);
    EXPECT_EQ(f.CloseCode(), 1000);
    EXPECT_TRUE(door->Closed());
    EXPECT_EQ(tcp.Block(), Sjis("CMD:USR\nMODE:DEL\nUSER:扉\n\n"));

    // The chat log holds the same Shift_JIS lines as for TCP members.
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
        if (e.path().filename().string().rfind("lobby_", 0) == 0)
            log = support::ReadFile(e.path().string());
    EXPECT_EQ(MaskTimes(log), Sjis("(*) ドア(127.0.0.1)がログイン\r\n"
                                   "(*) 端末(127.0.0.1)がログイン\r\n"
                                   "(*) ドア >> 世界へ、こんにちは\r\n"
                                   "(*) 端末 >> やあ、ブラウザ\r\n"
                                   "(*) 名前変更：ドア → 扉\r\n"
                                   "(*) 扉がログオフ\r\n"));
}

// Every command in each state, on both transports: one that its state or
// transport does not take is dropped with no reply and no change, which the
// next answered request shows. LIST is the door's alone, in every state.
TEST_F(ChatDoor, EachCommandIsTakenOnlyInItsStatesAndOnItsTransports) {
    for (bool bDoor : {false, true}) {
        SCOPED_TRACE(bDoor ? "door" : "tcp");
        const std::string me = bDoor ? "door" : "tcp";
        ChatClient tcp(d.chatPort);
        DoorClient door(d.webPort);
        if (bDoor) ASSERT_TRUE(door.Open());
        // The block as the door sends it; on TCP every value gets two lead bytes.
        auto send = [&](const std::string& block) {
            if (bDoor) return door.Send(block);
            std::string text;
            for (size_t pos = 0, lf; (lf = block.find('\n', pos)) != std::string::npos;
                 pos = lf + 1) {
                std::string line = block.substr(pos, lf - pos);
                size_t colon = line.find(':');
                text +=
                    colon == std::string::npos ? line + "\n" : line.insert(colon + 1, "xx") + "\n";
            }
            return tcp.SendRaw(Sjis(text));
        };
        // The answer as the door has it: TCP answers in Shift_JIS.
        auto want = [&](const std::string& utf8) { return bDoor ? utf8 : Sjis(utf8); };
        auto next = [&] { return bDoor ? MaskTimes(door.NextText()) : tcp.Block(); };
        // Sends the blocks, none of which may be answered but LIST on the door.
        auto dropped = [&](const std::vector<std::string>& blocks) {
            for (const std::string& block : blocks) {
                send(block);
                if (bDoor && block == "CMD:LIST\n\n") EXPECT_EQ(next().rfind("CMD:LIST\n", 0), 0u);
            }
        };

        // Connected: only SRV (and the door's LIST).
        dropped({"CMD:LOGIN\nUSER:" + me + "\n\n", "CMD:LOGOFF\n\n", "CMD:MSG\nDAT:x\n\n",
                 "CMD:USR\nNEW:y\n\n", "CMD:TEL\nTARGET:z\nDAT:x\n\n", "CMD:LIST\n\n",
                 "CMD:NOPE\n\n", "CMD:srv\nDAT:lobby\n\n", "DAT:lobby\n\n"});
        send("CMD:SRV\nDAT:nosuch\n\n");
        EXPECT_EQ(next(), "CMD:SRV\nRES:ERR\nDAT:nosuch\n\n");
        send("CMD:SRV\nDAT:lobby\n\n");
        EXPECT_EQ(next(), want("CMD:SRV\nRES:OK\nDAT0:ようこそ\nLINE:1\nDAT:lobby\n\n"));

        // A member: LOGIN and LOGOFF; a second SRV selects nothing.
        dropped({"CMD:SRV\nDAT:" + kZatsudan + "\n\n", "CMD:MSG\nDAT:x\n\n", "CMD:USR\nNEW:y\n\n",
                 "CMD:TEL\nTARGET:z\nDAT:x\n\n", "CMD:LIST\n\n", "CMD:NOPE\n\n"});
        send("CMD:LOGIN\nUSER:" + me + "\n\n");
        EXPECT_EQ(next(), "CMD:LOGIN\nRES:OK\nUSER:" + me + "\nLINE:0\n\n");
        EXPECT_EQ(next(), "CMD:USR\nMODE:ALL\nUSER0:" + me + "\nLINE:1\n\n");

        // Logged in: everything but SRV.
        dropped({"CMD:SRV\nDAT:" + kZatsudan + "\n\n", "CMD:LIST\n\n", "CMD:NOPE\n\n"});
        send("CMD:TEL\nTARGET:z\nDAT:x\n\n");
        EXPECT_EQ(next(), "CMD:TEL\nDATE:*\nDAT:x\nUSER:" + me + "\nTARGET:z\nRES:ERR\n\n");
        if (bDoor) {
            send("CMD:LOGOFF\n\n");
            Frame f = door.Next();
            EXPECT_EQ(f.opcode, 0x8);
            EXPECT_EQ(f.CloseCode(), 1000);
        } else {
            EXPECT_TRUE(tcp.Logoff());  // and nothing answered after it
        }
    }
}

TEST_F(ChatDoor, RoomLogZipWithThePagesKeyAfterABrowserLogin) {
    // The page's key, as a browser gets it.
    std::string page = support::HttpRaw(d.webPort, "GET /chat.htm HTTP/1.0\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex("name=\"morvalen-key\" content=\"([0-9A-F]+)\"")))
        << page.substr(0, 300);
    const std::string key = m[1];
    auto door = std::make_unique<DoorClient>(d.webPort);
    ASSERT_TRUE(door->Open());
    door->Send("CMD:SRV\nDAT:lobby\n\n");
    door->NextText();
    door->Send("CMD:LOGIN\nUSER:web\nKEY:" + key + "\n\n");
    door->NextText();
    door->NextText();  // the member list
    door->Send("CMD:MSG\nDAT:ログに残す\n\n");
    EXPECT_NE(door->NextText().find("DAT:ログに残す"), std::string::npos);

    std::string reply = support::HttpRaw(
        d.webPort, "GET /MorvalenLog.zip?room=lobby&key=" + key + " HTTP/1.0\r\n\r\n", 20000);
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    std::string zip = d.dir / "log.zip";
    support::WriteFile(zip, reply.substr(reply.find("\r\n\r\n") + 4));
    std::string text = support::Capture(
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "print(z.namelist()); sys.stdout.flush(); "
        "sys.stdout.buffer.write(z.read(\"lobby.txt\"))' " +
        zip);
    EXPECT_EQ(text.rfind("['lobby.txt']\n", 0), 0u) << text;
    EXPECT_NE(text.find(Sjis("web >> ログに残す")), std::string::npos) << text;
}

TEST_F(ChatDoor, ASilentMemberIsPingedThenDroppedAndOneThatAnswersStays) {
    d.Stop();
    StartServer({"--door-ping", "0.3", "--door-timeout", "1"});
    auto silent = DoorMember("silent");
    auto alive = DoorMember("alive");
    ChatClient tcp(d.chatPort);
    tcp.Join("lobby", "tcp");
    // Both are pinged; only one answers, and keeps answering.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    int pings = 0;
    while (std::chrono::steady_clock::now() < until) {
        Frame f = alive->Next(100);
        if (f.opcode == 0x9) {
            ++pings;
            alive->SendRaw(MakeFrame({0xA, f.payload}));
        }
    }
    Frame f;
    do f = silent->Next();
    while (f.opcode == 0x1);
    EXPECT_EQ(f.opcode, 0x9);
    EXPECT_GE(pings, 2);
    EXPECT_TRUE(silent->Closed());
    EXPECT_EQ(tcp.Block(), "CMD:USR\nMODE:DEL\nUSER:silent\n\n");
    alive->Send("CMD:MSG\nDAT:here\n\n");
    EXPECT_EQ(tcp.Block(), "CMD:MSG\nUSER:alive\nDATE:*\nDAT:here\n\n");
}

TEST_F(ChatDoor, ADoorMemberThatNeverReadsIsDroppedLikeATcpMember) {
    auto sleeper = std::make_unique<DoorClient>(d.webPort, 4096);
    ASSERT_TRUE(sleeper->Open());
    sleeper->Send("CMD:SRV\nDAT:lobby\n\n");
    sleeper->Send("CMD:LOGIN\nUSER:z\n\n");
    ChatClient b(d.chatPort);
    b.Join("lobby", "b");
    const std::string text(60000, 'm');
    bool dropped = false;
    // 4 MiB queued plus what the kernel holds, for a second; give up after
    // far longer.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; std::chrono::steady_clock::now() < giveUp && !dropped; ++i) {
        b.Msg(text);
        std::string got = b.Block();
        if (got == "CMD:USR\nMODE:DEL\nUSER:z\n\n") {
            dropped = true;
            got = b.Block();
        }
        ASSERT_EQ(got, "CMD:MSG\nUSER:b\nDATE:*\nDAT:" + text + "\n\n") << i;
    }
    EXPECT_TRUE(dropped);
    b.Msg("still");
    EXPECT_EQ(b.Block(), "CMD:MSG\nUSER:b\nDATE:*\nDAT:still\n\n");
}

}  // namespace

TEST_F(ChatDoor, AServerStopSaysGoingAwayToEveryDoorMember) {
    auto member = DoorMember("staying");
    DoorClient selected(d.webPort);  // chose a channel, never logged in
    ASSERT_TRUE(selected.Open());
    selected.Send("CMD:SRV\nDAT:lobby\n\n");
    EXPECT_EQ(selected.NextText().rfind("CMD:SRV\nRES:OK\n", 0), 0u);
    DoorClient bare(d.webPort);  // only the upgrade
    ASSERT_TRUE(bare.Open());
    EXPECT_EQ(d.Stop(), 0);
    for (DoorClient* c : {member.get(), &selected, &bare}) {
        Frame f = c->Next();
        EXPECT_EQ(f.opcode, 0x8);
        EXPECT_EQ(f.CloseCode(), 1001);
        EXPECT_TRUE(c->Closed());
    }
}

// What the TCP port's converter would drop does not come in through the
// door either: 髙 and ⅰ (IBM extension rows) as their NEC-selected twins,
// a user-defined character as '?'; ¥ ‾ 〜 take the bytes CP932 gives them.
TEST_F(ChatDoor, DoorTextTakesOnlyBytesTheTcpPortKeeps) {
    auto door = DoorMember("ドア");
    ChatClient tcp(d.chatPort);
    tcp.Join("lobby", "tcp");
    door->NextText();
    door->Send("CMD:MSG\nDAT:髙橋ⅰ\xEE\x80\x80 ¥‾〜\n\n");
    const std::string sent = "\xEE\xE0" + Sjis("橋") + "\xEE\xEF&#57344; \\~\x81\x60";
    EXPECT_EQ(tcp.Block(), "CMD:MSG\nUSER:" + Sjis("ドア") + "\nDATE:*\nDAT:" + sent + "\n\n");
    EXPECT_EQ(MaskTimes(door->NextText()),
              "CMD:MSG\nUSER:ドア\nDATE:*\nDAT:髙橋ⅰ\xEE\x80\x80 \\~～\n\n");
    // The same bytes from a TCP member come back alike.
    tcp.Msg(sent);
    EXPECT_EQ(tcp.Block(), "CMD:MSG\nUSER:tcp\nDATE:*\nDAT:" + sent + "\n\n");
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
        if (e.path().filename().string().rfind("lobby_", 0) == 0)
            log = support::ReadFile(e.path().string());
    EXPECT_NE(log.find(Sjis("ドア") + " >> " + sent + "\r\n"), std::string::npos);
    EXPECT_NE(log.find("tcp >> " + sent + "\r\n"), std::string::npos);
}

// Any script through the Shift_JIS channel: what CP932 lacks travels as
// references, which TCP members get as plain ASCII and browsers get back
// whole; a reference a TCP member types to a character CP932 holds stays.
TEST_F(ChatDoor, TextCp932LacksTravelsAsReferencesAndComesBackWhole) {
    auto door = DoorMember("ドア");
    ChatClient tcp(d.chatPort);
    tcp.Join("lobby", "tcp");
    door->NextText();
    // A name of emoji: the bound counts the bytes on the wire (9 a piece).
    {
        DoorClient refused(d.webPort);
        ASSERT_TRUE(refused.Open());
        refused.Send("CMD:SRV\nDAT:lobby\n\n");
        refused.NextText();
        std::string tooLong;
        for (int i = 0; i < 15; ++i) tooLong += "😀";  // 60 bytes in UTF-8, 135 on the wire
        refused.Send("CMD:LOGIN\nUSER:" + tooLong + "\n\n");
        EXPECT_EQ(refused.NextText().rfind("CMD:LOGIN\nRES:ERR", 0), 0u);
    }
    auto other = std::make_unique<DoorClient>(d.webPort);
    ASSERT_TRUE(other->Open());
    other->Send("CMD:SRV\nDAT:lobby\n\n");
    other->NextText();
    other->Send("CMD:LOGIN\nUSER:café👍\n\n");
    EXPECT_EQ(other->NextText().rfind("CMD:LOGIN\nRES:OK\nUSER:café👍\n", 0), 0u);
    other->NextText();
    EXPECT_EQ(door->NextText(), "CMD:USR\nMODE:ADD\nUSER:café👍\n\n");
    EXPECT_EQ(tcp.Block(), "CMD:USR\nMODE:ADD\nUSER:caf&#233;&#128077;\n\n");

    const struct {
        std::string utf8, wire;
    } texts[] = {
        {"ok 👍", "ok &#128077;"},
        {"café", "caf&#233;"},
        {"한국어", "&#54620;&#44397;&#50612;"},
        {"👩‍👩‍👧", "&#128105;&#8205;&#128105;&#8205;&#128103;"},
        {"🇯🇵", "&#127471;&#127477;"},
        {"日本😀語🍣", Sjis("日本") + "&#128512;" + Sjis("語") + "&#127843;"},
    };
    for (const auto& t : texts) {
        door->Send("CMD:MSG\nDAT:" + t.utf8 + "\n\n");
        EXPECT_EQ(tcp.Block(),
                  "CMD:MSG\nUSER:" + Sjis("ドア") + "\nDATE:*\nDAT:" + t.wire + "\n\n");
        EXPECT_EQ(MaskTimes(other->NextText()),
                  "CMD:MSG\nUSER:ドア\nDATE:*\nDAT:" + t.utf8 + "\n\n");
        door->NextText();
    }
    tcp.Msg("&#65;&#12354;&#128077;");
    EXPECT_EQ(MaskTimes(door->NextText()), "CMD:MSG\nUSER:tcp\nDATE:*\nDAT:&#65;&#12354;👍\n\n");
    tcp.Block();
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
        if (e.path().filename().string().rfind("lobby_", 0) == 0)
            log = support::ReadFile(e.path().string());
    EXPECT_NE(log.find(Sjis("ドア") + " >> ok &#128077;\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("caf&#233;&#128077;(127.0.0.1)"), std::string::npos) << log;
}

// The channel inside one process: deletion with members on real sockets,
// the copy rule of the registry, the numbered lines and the settings
// sections. The event loop runs on the test thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

#include "chat/Channel.h"
#include "chat/ChatBlock.h"
#include "chat/ChatSettings.h"
#include "chat/ChatSocket.h"
#include "chat/DoorSocket.h"
#include "chat/ShareStore.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "e2e/ChatClient.h"
#include "net/NetSettings.h"
#include "platform/EventLoop.h"
#include "platform/IniFile.h"
#include "support/Daemon.h"
#include "web/HttpSocket.h"

namespace {

// What the control server, moderation and the views read of a member, a
// channel and a web request goes through their calls: a field reachable
// from outside is one nobody can find every writer of.
template <class T>
concept ReachesLogin = requires(T& t) {
    t.m_bLogin;
};
template <class T>
concept ReachesUser = requires(T& t) {
    t.m_strUser;
};
template <class T>
concept ReachesLogBusy = requires(T& t) {
    t.m_bLogBusy;
};
template <class T>
concept ReachesMembers = requires(T& t) {
    t.m_members;
};
template <class T>
concept ReachesPassword = requires(T& t) {
    t.m_strPassword;
};
template <class T>
concept ReachesPath = requires(T& t) {
    t.m_strPath;
};
template <class T>
concept ReachesRoom = requires(T& t) {
    t.m_strRoom;
};
template <class T>
concept ReachesFromProxy = requires(T& t) {
    t.m_bFromProxy;
};

template <class T>
concept ReachesDoc = requires(T& t) {
    t.m_pDoc;
};
template <class T>
concept ReachesConnections = requires(T& t) {
    t.m_connections;
};
template <class T>
concept ReachesChannels = requires(T& t) {
    t.m_channels;
};

// The services' connections, document and channels are theirs too: the
// document, the control server and the metrics read them through calls.
TEST(ServiceState, IsReachedOnlyThroughCalls) {
    EXPECT_FALSE(ReachesDoc<CWebService>);
    EXPECT_FALSE(ReachesDoc<CChatService>);
    EXPECT_FALSE(ReachesConnections<CWebService>);
    EXPECT_FALSE(ReachesConnections<CChatService>);
    EXPECT_FALSE(ReachesChannels<CChatService>);
}

TEST(ConnectionState, IsReachedOnlyThroughCallsAndItsFlagsAreBooleans) {
    EXPECT_FALSE(ReachesLogin<CChatSocket>);
    EXPECT_FALSE(ReachesUser<CChatSocket>);
    EXPECT_FALSE(ReachesLogBusy<CChatSocket>);
    EXPECT_FALSE(ReachesMembers<CChannel>);
    EXPECT_FALSE(ReachesPassword<CChannel>);
    EXPECT_FALSE(ReachesPath<CHttpSocket>);
    EXPECT_FALSE(ReachesRoom<CHttpSocket>);
    EXPECT_FALSE(ReachesFromProxy<CHttpSocket>);
    EXPECT_TRUE((std::is_same_v<decltype(std::declval<const CChatSocket&>().IsLoggedIn()), bool>));
    EXPECT_TRUE((std::is_same_v<decltype(std::declval<const CChatSocket&>().IsLogBusy()), bool>));
}

// The door holds a chat session beside its frames instead of being one, and
// a session sends through its edge's sink without a virtual call.
TEST(ChatSession, IsHeldByTheDoorNotDerivedFromAndHasNoVirtualHook) {
    EXPECT_FALSE((std::is_base_of_v<CChatSocket, CDoorSocket>));
    EXPECT_FALSE(std::is_polymorphic_v<CChatSocket>);
    EXPECT_FALSE((std::is_base_of_v<net::IProtocol, CChatSocket>));
    EXPECT_TRUE((std::is_base_of_v<net::IProtocol, CDoorSocket>));
    EXPECT_TRUE((std::is_base_of_v<net::IProtocol, CChatLineProtocol>));
}

TEST(ChatDatLines, TextBecomesNumberedLines) {
    struct Case {
        std::string text, expected;
    };
    // LF ends a line and a CR is dropped wherever it stands. Empty lines at the end go, but those
    // at the start or in the middle keep their number: "one\r\n\r\nthree" gives DAT0 to DAT2 with
    // DAT1 empty, so LINE is 3. Text with nothing left still yields an empty DAT0 and LINE:1.
    const Case cases[] = {
        {"a\r\nb\r\n\r\n", "DAT0:a\nDAT1:b\nLINE:2\n"},
        {"\nx", "DAT0:\nDAT1:x\nLINE:2\n"},
        {"", "DAT0:\nLINE:1\n"},
        {"\r\n\r\n", "DAT0:\nLINE:1\n"},
        {"one\r\n\r\nthree", "DAT0:one\nDAT1:\nDAT2:three\nLINE:3\n"},
        {"c\rr", "DAT0:cr\nLINE:1\n"},
    };
    for (const Case& c : cases) {
        CChatBlock block("SRV");
        EXPECT_EQ(block.AddDatLines(c.text).End(), "CMD:SRV\n" + c.expected + "\n") << c.text;
    }
}

// Records the view hints the document passes on.
class CHintUI : public IDocumentUI {
public:
    void ShowMessage(int, const std::string&, MessageIcon) override {}
    void SetCaption(const std::string&) override {}
    // Keeps only the pointers, in call order, so a test can compare them by address with the
    // registry's channel.
    void UpdateViews(CChannel* pHint) override { hints.push_back(pHint); }
    std::vector<CChannel*> hints;
};

class ChannelInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        doc = std::make_unique<CMorvalenDoc>();
        doc->SetUI(&ui);
        platform::CSettingValues::PutInForce(
            platform::CSettingValues::InForce().With(net::g_getHostName, 0));
        platform::CSettingValues::PutInForce(
            platform::CSettingValues::InForce().With(chat::g_chatLogDir, dir.path() + "/"));
    }
    void TearDown() override {
        for (int fd : clients) close(fd);
        doc.reset();
        loop.RunOnce(0);  // the deferred destructions
    }

    // A connection as the listener makes one: registered, reading.
    int Connect() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        CConnection* s = doc->ChatService()->CreateConnection();
        s->Attach(sv[0]);
        doc->ChatService()->AddConnection(s);
        s->AsyncSelect(CConnection::FD_READ | CConnection::FD_CLOSE);
        s->Release();
        clients.push_back(sv[1]);
        return sv[1];
    }
    CChatSocket* Socket(size_t i) {
        auto it = doc->ChatService()->Connections().begin();
        std::advance(it, i);
        return CChatSocket::Of(*it);
    }

    // Runs the loop until fd has given delim (or closed); returns what came.
    std::string Pump(int fd, const std::string& delim) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            loop.RunOnce(5);
            char buf[4096];
            // Server and client share this thread, so a blocking read would stall the very loop
            // that has to produce the answer. With nothing to read, n is -1 and the next turn runs
            // the loop again.
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return got + "<closed>";
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            // The delimiter counts only at the end of all that has come, so two blocks that arrive
            // together are returned together. An empty delimiter never matches: Pump then reads
            // until the peer closes or five seconds pass.
            if (!delim.empty() && got.size() >= delim.size() &&
                got.compare(got.size() - delim.size(), delim.size(), delim) == 0)
                return got;
        }
        return got + "<timeout>";
    }
    void Send(int fd, const std::string& block) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }

    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    CHintUI ui;
    support::TempDir dir;
    std::unique_ptr<CMorvalenDoc> doc;
    std::vector<int> clients;
};

// The door's upgrade goes on with the very connection the request came on:
// it leaves the web service for the chat service with a door member as its
// protocol, and nothing of it is closed or made again.
TEST_F(ChannelInProcess, TheDoorUpgradeKeepsTheConnectionAndChangesItsService) {
    platform::CSettingValues::PutInForce(
        platform::CSettingValues::InForce().With(chat::g_chatPort, support::FreePort()));
    doc->StartChatServer();
    ASSERT_TRUE(doc->IsChatRunning());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clients.push_back(sv[1]);
    CConnection* pConn = doc->WebService()->CreateConnection();
    pConn->Attach(sv[0]);
    doc->WebService()->AddConnection(pConn);
    pConn->AsyncSelect(CConnection::FD_READ | CConnection::FD_CLOSE);
    pConn->AddRef();  // ours, to look at it afterwards
    pConn->Release();
    const std::string request =
        "GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(write(sv[1], request.data(), request.size()), (ssize_t)request.size());
    const std::string head = Pump(sv[1], "\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_TRUE(doc->WebService()->Connections().empty());
    ASSERT_EQ(doc->ChatService()->Connections().size(), 1u);
    EXPECT_EQ(doc->ChatService()->Connections().front(), pConn);
    EXPECT_TRUE(pConn->IsOpen());
    CChatSocket* pMember = CChatSocket::Of(pConn);
    EXPECT_EQ(pMember->Transport(), CChatSocket::ETransport::kDoor);
    EXPECT_EQ(&CDoorSocket::Of(*pMember).Member(), pMember);
    pConn->Release();
}

TEST_F(ChannelInProcess, DeletionLogsEveryMemberOffWithoutRemovals) {
    ASSERT_TRUE(doc->AddChannel(CChannel("room", doc.get())));
    CChannel* room = doc->FindChannel("room");
    int a = Connect(), b = Connect(), c = Connect();
    for (int fd : {a, b, c}) {
        Send(fd, "CMD:  SRV\nDAT:  room\n\n");
        EXPECT_EQ(Pump(fd, "\n\n"), "CMD:SRV\nRES:OK\nDAT0:\nLINE:1\nDAT:room\n\n");
    }
    // Members point at the registry's own channel, not at the one handed in.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Socket(i)->Channel(), room);
    Send(a, "CMD:  LOGIN\nUSER:  a\n\n");
    Pump(a, "LINE:1\n\n");
    Send(b, "CMD:  LOGIN\nUSER:  b\n\n");
    Pump(b, "LINE:2\n\n");
    EXPECT_EQ(Pump(a, "\n\n"), "CMD:USR\nMODE:ADD\nUSER:b\n\n");
    EXPECT_EQ(room->GetMemberText(), "a,b,");
    EXPECT_EQ(ui.hints, (std::vector<CChannel*>{room, room}));  // one per login

    doc->RemoveChannel("room");
    EXPECT_EQ(doc->FindChannel("room"), nullptr);
    for (int fd : {a, b, c}) EXPECT_EQ(Pump(fd, ""), "CMD:LOGOFF\n\n<closed>");
    EXPECT_TRUE(doc->ChatService()->Connections().empty());

    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        log += support::ReadFile(e.path());
    EXPECT_NE(log.find(") b()" + chattest::Sjis("がログイン")), std::string::npos);
    EXPECT_EQ(log.find(chattest::Sjis("がログオフ")), std::string::npos);
}

TEST_F(ChannelInProcess, TheRegistryKeepsACopyWithItsOwnLogFile) {
    CChannel local("room", doc.get());
    local.WriteLog("x\r\n", false);
    int fd = local.LogFile();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(doc->AddChannel(local));
    EXPECT_FALSE(doc->AddChannel(local));
    EXPECT_TRUE(doc->AddChannel(CChannel("Room", doc.get())));  // case matters

    CChannel* kept = doc->FindChannel("room");
    ASSERT_NE(kept, &local);
    EXPECT_EQ(kept->LogFile(), -1);
    EXPECT_EQ(kept->LogPath(), local.LogPath());
    kept->WriteLog("y\r\n", false);
    doc->RemoveChannel("room");
    doc->RemoveChannel("nosuch");
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the copy closed only its own
    local.WriteLog("z\r\n", false);
    // Lines wait for the end of the loop pass; the copy's end wrote x and y.
    EXPECT_EQ(support::ReadFile(local.LogPath()), "x\r\ny\r\n");
    CChannel::FlushLogs();
    EXPECT_EQ(support::ReadFile(local.LogPath()), "x\r\ny\r\nz\r\n");

    std::vector<std::pair<std::string, bool>> list;
    doc->GetChannelList(list);
    EXPECT_EQ(list, (std::vector<std::pair<std::string, bool>>{{"Room", false}}));
}

TEST_F(ChannelInProcess, SettingsSectionsLoadAndSave) {
    platform::CIniFile in;
    in.Parse(
        "[WebSrv]\nPort=1\n[general]\nGetHostName=0\n[Lobby]\nMSG=Hello<BR>Welcome\n"
        "PASS=abcdefghijklmnopqrstuv==\n[Music]\n[CHATSRV]\nPort=2\n");
    doc->ChatService()->LoadChannels(in);
    std::vector<std::pair<std::string, bool>> list;
    doc->GetChannelList(list);
    EXPECT_EQ(list, (std::vector<std::pair<std::string, bool>>{{"Lobby", true}, {"Music", false}}));
    EXPECT_EQ(doc->FindChannel("Lobby")->Message(), "Hello\r\nWelcome");

    // A lone LF is kept as a line break rather than cutting the value.
    doc->FindChannel("Music")->SetMessage("one\ntwo\r\nthree");
    platform::CIniFile out;
    doc->ChatService()->SaveChannels(out);
    EXPECT_EQ(out.Serialize(),
              "[Lobby]\nMSG=Hello<BR>Welcome\nPASS=abcdefghijklmnopqrstuv==\n\n"
              "[Music]\nMSG=one<BR>two<BR>three\nPASS=\n");
}

}  // namespace

namespace {

// Files finished one right after the other, within one millisecond, list
// in the order they came (the listing and the quota's oldest-first rely
// on it), whatever their random ids.
TEST(ShareStore, FilesFinishedInOneMillisecondListInTheOrderTheyCame) {
    support::TempDir dir;
    const std::string saved = chat::g_shareDir.Get();
    platform::CSettingValues::PutInForce(
        platform::CSettingValues::InForce().With(chat::g_shareDir, dir.path() + "/"));
    std::vector<std::string> finished;
    for (int i = 0; i < 20; ++i) {
        chat::CShareWriter w;
        ASSERT_EQ(w.Begin("lobby", "ann", "f" + std::to_string(i) + ".txt", 1),
                  chat::CShareWriter::ERefusal::kNone);
        ASSERT_TRUE(w.Write("x"));
        ASSERT_TRUE(w.Finish());
        finished.push_back(w.Info().strId);
    }
    std::vector<std::string> listed;
    for (const chat::CShareInfo& s : chat::ListShares()) listed.push_back(s.strId);
    EXPECT_EQ(listed, finished);
    platform::CSettingValues::PutInForce(
        platform::CSettingValues::InForce().With(chat::g_shareDir, saved));
}

}  // namespace

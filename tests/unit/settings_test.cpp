// Settings of the document: defaults, folder rules, the saved file.
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string_view>

#include "chat/ChatSettings.h"
#include "core/ChannelEdit.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "net/Forwarded.h"
#include "net/NetSettings.h"
#include "platform/Ascii.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "support/Daemon.h"
#include "web/WebSettings.h"

TEST(Folders, NormalizeKeepsExactlyOneTrailingSeparator) {
    struct {
        std::string in, out;
    } cases[] = {{"/www", "/www/"}, {"/www///", "/www/"}, {"", "/"}, {"rel/dir", "rel/dir/"}};
    // NormalizeFolder edits its argument in place, so each case works on a copy and c.in stays as
    // it was for the failure message. An empty name is expected to become "/", the root folder,
    // and not to stay empty.
    for (auto& c : cases) {
        std::string s = c.in;
        platform::NormalizeFolder(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Folders, CreateFoldersMakesEveryMissingLevelAndLeavesEmptyAlone) {
    support::TempDir dir;
    // The name goes in without a trailing separator, and CreateFolders is expected to hand it back
    // with one, since it changes the string as well as the disk.
    std::string nested = dir / "a/b/c";
    EXPECT_TRUE(platform::CreateFolders(nested));
    EXPECT_EQ(nested, dir / "a/b/c/");
    EXPECT_TRUE(platform::IsDirectory(dir / "a/b/c"));
    // Here an empty name must stay empty, unlike with NormalizeFolder, which makes it "/". An
    // empty folder setting therefore does not turn into the root folder.
    std::string empty;
    platform::CreateFolders(empty);
    EXPECT_EQ(empty, "");
}

class SettingsTest : public ::testing::Test {
protected:
    support::TempDir dir;
    // The path is static state of CMorvalenDoc and has to be set before a test calls LoadSettings.
    // Each test gets a fixture of its own and thus a new folder, so no settings file carries over
    // from the test before.
    void SetUp() override { CMorvalenDoc::SetSettingsFile(dir / "setting.ini"); }
};

// The page folders come from the sample pages beside this test program (the
// build folder's), as they would for a server run from there.
TEST_F(SettingsTest, FirstStartWithoutAFileGivesDefaultsLogFoldersAndThePages) {
    CMorvalenDoc doc;
    doc.LoadSettings();
    // The folder of the settings file serves as the base folder, and the four default folders are
    // expected directly below it.
    std::string base = dir.path() + "/";
    EXPECT_EQ(core::g_webPort.Get(), 80);
    EXPECT_EQ(chat::g_chatPort.Get(), 12000);
    EXPECT_EQ(web::g_webRoot.Get(), base + "public_html/");
    EXPECT_EQ(web::g_systemDir.Get(), base + "system_html/");
    EXPECT_EQ(core::g_httpLogDir.Get(), base + "http_log/");
    EXPECT_EQ(chat::g_chatLogDir.Get(), base + "chat_log/");
    EXPECT_EQ(web::g_serverName.Get(), "Morvalen");
    EXPECT_EQ(net::g_getHostName.Get(), 1);
    EXPECT_TRUE(platform::IsDirectory(base + "http_log"));
    EXPECT_TRUE(platform::IsDirectory(base + "chat_log"));
    EXPECT_TRUE(platform::PathExists(base + "public_html/index.htm"));
    EXPECT_TRUE(platform::PathExists(base + "system_html/404.htm"));
    doc.SaveSettings();
    // The whole text is compared, so this also fixes which keys appear while they hold their
    // defaults. Address is written even though it is empty, while keys such as HostNames or
    // HeadTimeout stay out until they are set, as the test of all keys below shows.
    EXPECT_EQ(support::ReadFile(dir / "setting.ini"),
              "[WebSrv]\nPort=80\nAddress=\nRoot=" + base + "public_html/\nSystem=" + base +
                  "system_html/\nLog=" + base +
                  "http_log/\n\n[ChatSrv]\nPort=12000\nAddress=\nLog=" + base +
                  "chat_log/\n\n[General]\nSrvName=Morvalen\nGetHostName=1\n");
}

// The values are normalised in memory; the save keeps the file as it stands
// (comments, unknown keys, order, spelling) and only fills in the keys it
// never held.
TEST_F(SettingsTest, ValuesAreNormalisedAndTheFileIsKeptAtSave) {
    std::string nested = dir / "logs/web";
    support::WriteFile(dir / "setting.ini",
                       "; a comment\n[general]\nGETHOSTNAME=0\nUnknown=1\nsrvname=Box\n"
                       "[WEBSRV]\nport=8080\nroot=/www///\nLog=" +
                           nested + "\n[ChatSrv]\nLog=\n");
    CMorvalenDoc doc;
    doc.LoadSettings();
    EXPECT_EQ(core::g_webPort.Get(), 8080);
    EXPECT_EQ(web::g_webRoot.Get(), "/www/");
    EXPECT_EQ(core::g_httpLogDir.Get(), nested + "/");
    EXPECT_TRUE(platform::IsDirectory(nested));
    EXPECT_EQ(chat::g_chatLogDir.Get(), "");  // present and empty: no folder
    EXPECT_EQ(net::g_getHostName.Get(), 0);
    EXPECT_EQ(web::g_serverName.Get(), "Box");
    doc.SaveSettings();
    std::string saved = support::ReadFile(dir / "setting.ini");
    EXPECT_EQ(saved.rfind("; a comment\n[general]\nGETHOSTNAME=0\nUnknown=1\nsrvname=Box\n", 0), 0u)
        << saved;
    EXPECT_NE(saved.find("[WEBSRV]\nport=8080\nroot=/www///\nLog=" + nested + "\nAddress=\n"),
              std::string::npos)
        << saved;
    EXPECT_LT(saved.find("[WEBSRV]"), saved.find("[ChatSrv]"));
    EXPECT_NE(saved.find("[ChatSrv]\nLog=\nPort=12000\n"), std::string::npos) << saved;
}

// Every key set away from its default: the file holds the sections and keys in
// the table's order, whichever layer declares each.
TEST_F(SettingsTest, EveryKeySetIsSavedInTheFileOrder) {
    support::WriteFile(dir / "setting.ini",
                       "[General]\nPerAddress=3\nInputLimit=9\nOutputLimit=100\nGetHostName=0\n"
                       "SrvName=Box\n[ChatSrv]\nGuessWindow=13\nGuessLimit=12\nSlowReader=11\n"
                       "LoginTimeout=0\nLog=\nAddress=localhost\nPort=2\n[WebSrv]\n"
                       "ArchiveWorkers=2\nSendTimeout=7\nHeadTimeout=-5\nTrustedProxy=127.0.0.1\n"
                       "HostNames=a.example\nShareQuota=7\nShareLimit=5\nShare=" +
                           (dir / "sh") +
                           "\n"
                           "Log=\nSystem=/s\nRoot=/r\nAddress=127.0.0.1\nPort=1\n");
    CMorvalenDoc doc;
    doc.LoadSettings();
    EXPECT_EQ(web::g_headTimeout.Get(), 0);  // a limit is never negative
    // A file that is gone is written whole, in the table's order.
    std::filesystem::remove(dir / "setting.ini");
    doc.SaveSettings();
    EXPECT_EQ(
        support::ReadFile(dir / "setting.ini"),
        "[WebSrv]\nPort=1\nAddress=127.0.0.1\nRoot=/r/\nSystem=/s/\nLog=\nShare=" + (dir / "sh/") +
            "\nShareLimit=5\nShareQuota=7\n"
            "HostNames=a.example\nTrustedProxy=127.0.0.1\nHeadTimeout=0\nSendTimeout=7\n"
            "ArchiveWorkers=2\n\n"
            "[ChatSrv]\nPort=2\nAddress=localhost\nLog=\nLoginTimeout=0\nSlowReader=11\n"
            "GuessLimit=12\nGuessWindow=13\n\n"
            "[General]\nSrvName=Box\nGetHostName=0\nOutputLimit=100\nInputLimit=9\n"
            "PerAddress=3\n");
}

// Each layer declares its keys on its own; the table puts every one of them,
// once, in the file's order: whole sections, WebSrv, ChatSrv, General.
TEST(SettingsTable, EveryDeclaredKeyOnceInTheFileOrder) {
    const auto& table = ServerSettings();
    ASSERT_FALSE(table.empty());
    for (const platform::CSetting* p = platform::CSetting::First(); p; p = p->Next())
        EXPECT_EQ(std::count(table.begin(), table.end(), p), 1)
            << p->Section() << " " << p->Key() << " is declared but not in the file's order";
    std::vector<std::string> sections;
    for (size_t i = 0; i < table.size(); ++i) {
        const platform::CSetting* p = table[i];
        if (sections.empty() || sections.back() != p->Section()) sections.push_back(p->Section());
        EXPECT_NE(*p->Help(), '\0') << p->Key();
        for (size_t j = i + 1; j < table.size(); ++j)
            EXPECT_FALSE(platform::EqualNoCase(p->Section(), table[j]->Section()) &&
                         platform::EqualNoCase(p->Key(), table[j]->Key()))
                << p->Section() << " " << p->Key();
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"WebSrv", "ChatSrv", "General"}));
}

// A service restarts on a reload only for the keys that say so: its
// listener's port and address and the folders it takes when it starts.
TEST(SettingsTable, EachServiceNamesTheKeysThatRestartIt) {
    std::vector<std::string> restarting;
    for (const platform::CSetting* p : ServerSettings())
        if (p->RestartsService()) restarting.push_back(std::string(p->Section()) + " " + p->Key());
    std::sort(restarting.begin(), restarting.end());
    EXPECT_EQ(restarting, (std::vector<std::string>{"ChatSrv Address", "ChatSrv Port",
                                                    "WebSrv Address", "WebSrv Log", "WebSrv Port",
                                                    "WebSrv Root", "WebSrv System"}));

    CWebService webService(nullptr);
    CChatService chatService(nullptr);
    const platform::CSettingValues running;
    struct {
        const char* what;
        platform::CSettingValues next;
        bool bWeb, bChat;
    } cases[] = {
        {"the same values", running, false, false},
        {"a chat bound", running.With(net::g_slowReader, 11), false, false},
        {"the web root", running.With(web::g_webRoot, "/elsewhere/"), true, false},
        {"the chat port", running.With(chat::g_chatPort, 12001), false, true},
        {"a web bound", running.With(web::g_sendTimeout, 5), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webService.NeedsRestart(running, c.next), c.bWeb) << c.what;
        EXPECT_EQ(chatService.NeedsRestart(running, c.next), c.bChat) << c.what;
    }
}

// Values are a set of their own: reading a file into one (a check, a
// restore) leaves the values in force alone until that set is put in force.
TEST(SettingsValues, ReadingIntoASetLeavesTheValuesInForce) {
    platform::CIniFile ini;
    ini.Parse(
        "[WebSrv]\nPort=8081\nTrustedProxy=127.0.0.1, 10.0.0.9 nowhere\n"
        "[ChatSrv]\nMessageRate=-3\n");
    const int nPort = core::g_webPort.Get();
    const platform::CSettingValues values = ReadServerSettings(ini, "/base/", false);
    EXPECT_EQ(core::g_webPort.In(values), 8081);
    EXPECT_EQ(core::g_webPort.Get(), nPort);
    EXPECT_EQ(chat::g_messageRate.In(values), 0);  // a limit is never negative
    EXPECT_EQ(web::g_webRoot.In(values), "/base/public_html/");

    const platform::CAddressList& proxies = net::g_trustedProxy.In(values);
    EXPECT_EQ(proxies.Dotted(), "127.0.0.1, 10.0.0.9");
    EXPECT_EQ(proxies.strBad, "nowhere");
    EXPECT_TRUE(proxies.Holds("10.0.0.9"));
    EXPECT_FALSE(proxies.Holds("10.0.0.8"));
    EXPECT_FALSE(proxies.Holds(""));
    EXPECT_FALSE(net::IsTrustedProxy("10.0.0.9"));

    const platform::CSettingValues before = platform::CSettingValues::InForce();
    platform::CSettingValues::PutInForce(values);
    EXPECT_EQ(core::g_webPort.Get(), 8081);
    EXPECT_TRUE(net::IsTrustedProxy("10.0.0.9"));
    platform::CSettingValues::PutInForce(before);
    EXPECT_FALSE(net::IsTrustedProxy("10.0.0.9"));
}

namespace {

// One key as a document or the table states it. The defaulted comparison covers all three fields,
// so a wrong default counts as a mismatch just as a wrong name does.
struct CDocumentedKey {
    std::string section, key, strDefault;
    bool operator==(const CDocumentedKey&) const = default;
};

// gtest uses this to print a mismatch in readable form, for example [WebSrv] Port (default "80").
std::ostream& operator<<(std::ostream& out, const CDocumentedKey& k) {
    return out << "[" << k.section << "] " << k.key << " (default \"" << k.strDefault << "\")";
}

// The base folder as the documents write it.
const std::string kBase = "<base>/";

std::vector<CDocumentedKey> TableKeys() {
    std::vector<CDocumentedKey> keys;
    // Passing kBase in place of a real folder gives defaults such as <base>/http_log/, which can
    // be compared with the documents wherever the test runs.
    for (const platform::CSetting* p : ServerSettings())
        keys.push_back({p->Section(), p->Key(), p->DefaultText(kBase)});
    return keys;
}

// Strips spaces and backticks from both ends and leaves those inside alone. A cell of nothing else
// gives an empty string.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '`')) s.pop_back();
    size_t first = s.find_first_not_of(" `");
    return first == std::string::npos ? "" : s.substr(first);
}

// The man page's SERVER SECTIONS: ".SS [Section]", then per key
// '.BR Key " (default 80)"' or '.BR Key " (default " \fIbase\fP/x/ )'.
std::vector<CDocumentedKey> ManPageKeys(const std::string& page) {
    std::vector<CDocumentedKey> keys;
    std::istringstream in(page);
    std::string line, section;
    bool bServer = false;
    while (std::getline(in, line)) {
        // Each .SH line decides anew, so the next main heading ends the server sections again.
        if (line.rfind(".SH ", 0) == 0) bServer = line == ".SH \"SERVER SECTIONS\"";
        if (!bServer) continue;
        if (line.rfind(".SS [", 0) == 0) section = line.substr(5, line.find(']') - 5);
        if (line.rfind(".BR ", 0) != 0 || line.find(" (default") == std::string::npos) continue;
        // For '.BR Port " (default 80)"' the key runs from position 4 to the next space at 8,
        // which gives Port.
        std::string key = line.substr(4, line.find(' ', 4) - 4);
        std::string rest = line.substr(line.find(" (default") + 9);
        std::string value;
        // The roff quotes decide the form. A plain default leaves ' 80)"', cut before the last
        // ')"' to give 80. A default with a font change has its closing quote before the value and
        // none after it, so it is cut at the last ')' and trimmed.
        if (rest.rfind(" \" ", 0) == 0)  // '" (default " VALUE )'
            value = Trim(rest.substr(3, rest.rfind(')') - 3));
        else  // ' X)"'
            value = rest.substr(1, rest.rfind(")\"") - 1);
        if (value == "empty") value.clear();
        // The roff markup for the base folder, with its slash, is 11 characters long. It is
        // replaced by kBase so that the value equals the one from TableKeys.
        if (value.rfind("\\fIbase\\fP/", 0) == 0) value = kBase + value.substr(11);
        keys.push_back({section, key, value});
    }
    return keys;
}

// The README's tables with the columns Section | Key | Default, each as a list.
std::vector<std::vector<CDocumentedKey>> ReadmeTables(const std::string& readme) {
    std::vector<std::vector<CDocumentedKey>> tables;
    std::istringstream in(readme);
    std::string line;
    bool bInTable = false;
    while (std::getline(in, line)) {
        if (line.rfind("| Section | Key | Default |", 0) == 0) {
            tables.emplace_back();
            bInTable = true;
            continue;
        }
        // The first line that does not start with a bar ends the table, so rows of tables with
        // other columns further down are not collected.
        if (line.empty() || line[0] != '|') bInTable = false;
        if (!bInTable || line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> cells;
        // Starts behind the leading bar and takes the text up to each next bar, so "| WebSrv |
        // Port | 80 |" gives three cells. Text after the last bar is ignored.
        for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
            cells.push_back(Trim(line.substr(at, bar - at)));
        if (cells.size() < 3) continue;
        std::string value = cells[2];
        // Only the start is compared, so the README may add an explanation after the word, whereas
        // the man page must say just "empty".
        if (value.rfind("empty", 0) == 0) value.clear();
        // "base folder + " has 14 characters. The rest is trimmed again because a backtick may
        // open there: "base folder + `http_log/`" becomes <base>/http_log/.
        if (value.rfind("base folder + ", 0) == 0) value = kBase + Trim(value.substr(14));
        tables.back().push_back({cells[0], cells[1], value});
    }
    return tables;
}

}  // namespace

// The man page lists every key in the table's order; the README's key tables
// together hold every key, each table in the table's order; both give the
// table's defaults.
TEST(SettingsTable, DocumentsEveryKeyWithItsDefault) {
    const std::vector<CDocumentedKey> table = TableKeys();
    std::vector<CDocumentedKey> man = ManPageKeys(
        support::ReadFile(std::string(SOURCE_DIR) + "/share/man/morvalen-settings.5.in"));
    EXPECT_EQ(man, table) << "share/man/morvalen-settings.5.in, SERVER SECTIONS";

    std::vector<CDocumentedKey> inReadme;
    for (const auto& rows :
         ReadmeTables(support::ReadFile(std::string(SOURCE_DIR) + "/README.md"))) {
        size_t at = 0;  // each row after the one before it, in the table's order
        for (const CDocumentedKey& row : rows) {
            // Searching from the last match onwards makes a row that is out of order, or repeated
            // within its table, fail as if it were missing.
            auto it = std::find(table.begin() + at, table.end(), row);
            EXPECT_TRUE(it != table.end()) << "README.md: " << row << " is not in the table after "
                                           << (at ? table[at - 1].key : "the start");
            // After a failed row the position stays where it was, so one wrong row does not make
            // the right ones after it fail too.
            if (it != table.end()) at = static_cast<size_t>(it - table.begin()) + 1;
            inReadme.push_back(row);
        }
    }
    for (const CDocumentedKey& k : table)
        EXPECT_TRUE(std::find(inReadme.begin(), inReadme.end(), k) != inReadme.end())
            << "README.md lacks " << k;
}

// A symbolic link inside the document folder is followed wherever it
// points (a request path never leads out, a link does): the Root entry of
// the man page says so, and how to keep the served files inside.
TEST(SettingsTable, RootEntrySaysLinksLeadOutAndHowToAvoidIt) {
    const std::string man =
        support::ReadFile(std::string(SOURCE_DIR) + "/share/man/morvalen-settings.5.in");
    size_t at = man.find(".BR Root ");
    ASSERT_NE(at, std::string::npos);
    const std::string entry = man.substr(at, man.find(".TP", at) - at);
    EXPECT_NE(entry.find("symbolic link inside it is followed"), std::string::npos) << entry;
    EXPECT_NE(entry.find("-type l"), std::string::npos) << entry;
}

// Names a channel may not have, because the settings file would read them
// back otherwise, and names it may: no row that the file's own reader (a
// section written and read again) changes gets past the check.
TEST(ChannelNames, TheCheckRefusesExactlyWhatTheFileReadsBackDifferently) {
    struct Case {
        const char* what;
        std::string name;
        EChannelRefusal want;
    } cases[] = {
        {"plain", "lobby", EChannelRefusal::None},
        {"inner blank", "jazz club", EChannelRefusal::None},
        {"leading blank", " lobby", EChannelRefusal::NameBlank},
        {"trailing blank", "music ", EChannelRefusal::NameBlank},
        {"leading blank, reserved", " General", EChannelRefusal::NameBlank},
        {"only blanks", "  ", EChannelRefusal::NameBlank},
        {"tab", "a\tb", EChannelRefusal::NameControl},
        {"line feed", "a\nb", EChannelRefusal::NameControl},
        {"carriage return", "a\r", EChannelRefusal::NameControl},
        {"opening bracket", "[x", EChannelRefusal::NameBracket},
        {"closing bracket", "x]", EChannelRefusal::NameBracket},
        {"bracket inside", "a]b", EChannelRefusal::NameBracket},
        {"comment mark", ";x", EChannelRefusal::None},
        {"equals", "a=b", EChannelRefusal::None},
        {"quotes", "\"q\"", EChannelRefusal::None},
        // ー is 81 5B: its trail byte is '[' but belongs to the character.
        {"trail byte 5B", "\x83\x8D\x83\x72\x81\x5B", EChannelRefusal::None},
        // ] after a lead byte is its trail byte (ソ is 83 5C; 83 5D is ゾ).
        {"trail byte 5D", "\x83\x5D", EChannelRefusal::None},
        {"full-width blank at the end", "a\x81\x40", EChannelRefusal::None},
        {"reserved", "websrv", EChannelRefusal::NameReserved},
        {"empty", "", EChannelRefusal::NameEmpty},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckChannelNameText(c.name), c.want) << c.what;
        platform::CIniFile out;
        out.SetString(c.name, "MSG", "m");
        platform::CIniFile back;
        back.Parse(out.Serialize());
        const bool bSame = back.SectionNames() == std::vector<std::string>{c.name} &&
                           back.GetString(c.name, "MSG", "") == "m";
        // Every name the check lets through reads back the same; the check
        // refuses some more (brackets, control characters) to be safe.
        if (c.want == EChannelRefusal::None) {
            EXPECT_TRUE(bSame) << c.what << ": " << support::Hex(c.name);
        }
        if (!bSame) {
            EXPECT_NE(c.want, EChannelRefusal::None) << c.what;
        }
    }
}

// Once the shutdown has begun, neither a reload (SIGHUP) nor a start opens
// a listener, even when the file now names other ports.
TEST_F(SettingsTest, NothingListensAgainOnceTheShutdownBegan) {
    auto write = [&](int web, int chat) {
        support::WriteFile(dir / "setting.ini", "[WebSrv]\nPort=" + std::to_string(web) +
                                                    "\n[ChatSrv]\nPort=" + std::to_string(chat) +
                                                    "\n[General]\nGetHostName=0\n[lobby]\n");
    };
    write(support::FreePort(), support::FreePort());
    CMorvalenDoc doc;
    doc.Initialize();
    ASSERT_TRUE(doc.IsWebRunning() && doc.IsChatRunning());
    doc.Close();
    write(support::FreePort(), support::FreePort());
    std::string summary;
    EXPECT_FALSE(doc.Reload(summary));
    EXPECT_NE(summary.find("shutting down"), std::string::npos) << summary;
    doc.StartWebServer();
    doc.StartChatServer();
    EXPECT_FALSE(doc.IsWebRunning());
    EXPECT_FALSE(doc.IsChatRunning());
}

// What a save does to a file edited by hand since it was read: the server's
// change goes in, the edit stays, whatever it was.
TEST_F(SettingsTest, ASaveAppliesOnlyTheServersChangeToTheFileOnDisk) {
    const std::string start =
        "[WebSrv]\nPort=8080\n[ChatSrv]\nPort=9000\n[General]\nSrvName=Box\nGetHostName=0\n"
        "[lobby]\nMSG=hi\nPASS=digest\n\n; the jazz room\n[jazz]\nMSG=\nPASS=\n";
    struct Case {
        const char* what;
        std::function<std::string(std::string)> handEdit;
        std::function<EChannelRefusal(CMorvalenDoc&)> change;
        std::vector<std::string> want;     // in the saved file
        std::vector<std::string> wantNot;  // not in it
    } cases[] = {
        {"a key taken out by hand stays out",
         [](std::string s) { return s.replace(s.find("SrvName=Box\n"), 12, ""); },
         [](CMorvalenDoc& d) {
             CChannelChange c;
             c.strName = "new";
             return AddChannelChecked(d, c);
         },
         {"\n[new]\nMSG=\nPASS=\n"},
         {"SrvName"}},
        {"a value changed by hand stays",
         [](std::string s) { return s.replace(s.find("Port=8080"), 9, "Port=8081"); },
         [](CMorvalenDoc& d) {
             CChannelChange c;
             c.strName = "jazz";
             c.bMessage = true;
             c.strMessage = "late";
             return ChangeChannelChecked(d, c);
         },
         {"Port=8081\n", "[jazz]\nMSG=late\nPASS=\n"},
         {"Port=8080"}},
        {"a section taken out by hand comes back whole when it changes",
         [](std::string s) { return s.replace(s.find("[lobby]"), 28, ""); },
         [](CMorvalenDoc& d) {
             CChannelChange c;
             c.strName = "lobby";
             c.bMessage = true;
             c.strMessage = "new";
             return ChangeChannelChecked(d, c);
         },
         {"[lobby]\nMSG=new\nPASS=digest\n"},
         {}},
        {"a removed channel takes its lines, not the comment before the next",
         [](std::string s) { return s + "; mine\n"; },
         [](CMorvalenDoc& d) { return RemoveChannelsChecked(d, {"lobby"}); },
         {"GetHostName=0\n\n; the jazz room\n[jazz]\n", "; mine\n"},
         {"[lobby]", "digest"}},
    };
    for (const Case& c : cases) {
        support::WriteFile(dir / "setting.ini", start);
        CMorvalenDoc doc;
        doc.LoadSettings();
        support::WriteFile(dir / "setting.ini", c.handEdit(start));
        ASSERT_EQ(c.change(doc), EChannelRefusal::None) << c.what;
        const std::string saved = support::ReadFile(dir / "setting.ini");
        for (const std::string& w : c.want)
            EXPECT_NE(saved.find(w), std::string::npos) << c.what << ": " << w << "\n" << saved;
        for (const std::string& w : c.wantNot)
            EXPECT_EQ(saved.find(w), std::string::npos) << c.what << ": " << w << "\n" << saved;
    }
}

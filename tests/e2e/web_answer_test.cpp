// Answers of the web service against the real daemon: files of every piece
// boundary, content types, template placeholders and error pages.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "e2e/WebClient.h"

namespace {

using webtest::ExpectCommonHead;
using webtest::Reply;

// The bare 503: its status line and the three common headers, no body.
void ExpectBare503(const std::string& raw) {
    // The raw text is kept beside the parsed reply, because the last check is about the exact
    // bytes at the end.
    Reply r = webtest::Parse(raw);
    ExpectCommonHead(r, "503 Service Unavailable");
    EXPECT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.body, "");
    // The expected ending is 2 + 17 + 4 = 23 bytes. For a shorter reply size() - 23 would wrap
    // around and substr would throw, so the test stops here first.
    ASSERT_GE(raw.size(), 23u);
    EXPECT_EQ(raw.substr(raw.size() - 23), "\r\nConnection: close\r\n\r\n");
}

// Gives the same bytes for the same n, so the expected data can be made again instead of kept. The
// i / 7 term matters: i * 131 alone repeats every 256 bytes, and 10240 is 40 times 256, so all
// pieces of that size would look alike and a swapped one would pass. With it the pattern repeats
// after 1792 bytes, which does not divide 10240.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

TEST(WebFiles, EveryPieceBoundaryArrivesWhole) {
    webtest::WebServer web;
    // Empty, one byte, then one below, at and above 10240, exactly two such pieces, and 512 of
    // them with 3 bytes left over.
    const size_t sizes[] = {0, 1, 10239, 10240, 10241, 20480, 5 * 1024 * 1024 + 3};
    for (size_t n : sizes) web.Put("f" + std::to_string(n) + ".bin", Pattern(n));
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        Reply r = web.Get("/f" + std::to_string(n) + ".bin");
        ExpectCommonHead(r, "200 OK");
        // Names are compared in order, so an added, missing or moved header fails too.
        EXPECT_EQ(r.Names(), (std::vector<std::string>{"Date", "Server", "Connection",
                                                       "Content-type", "Content-length"}));
        EXPECT_EQ(r.Header("Content-length"), std::to_string(n));
        // A plain truth check, since EXPECT_EQ would print megabytes of binary on a failure.
        EXPECT_TRUE(r.body == Pattern(n)) << "got " << r.body.size() << " bytes";
    }
}

TEST(WebFiles, GrowingFileIsSentToTheEndFoundWhileReading) {
    webtest::WebServer web;
    // 8 << 20 is 8388608 bytes, far more than the 32 KiB receive window asked for below.
    const size_t size = 8 << 20;
    web.Put("grow.bin", Pattern(size));
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    // A small receive window keeps the server far from the file's end while
    // the test appends to it.
    int fd = support::Connect(web.d.webPort, 32 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(fd, "GET /grow.bin HTTP/1.0\r\n\r\n"));
    std::string pending, head;
    // Once the head is here the length has been announced, so the append below comes after it.
    // Body bytes that arrived with the head stay in pending and are put back in front of the rest.
    ASSERT_TRUE(support::RecvUntil(fd, "\r\n\r\n", pending, head));
    {
        // The block closes the stream, which flushes the four bytes to the file before the body is
        // read on.
        std::ofstream out(web.Root() + "grow.bin", std::ios::binary | std::ios::app);
        out << "TAIL";
    }
    std::string body = pending + support::RecvAll(fd);
    close(fd);
    webtest::Reply r = webtest::Parse(head);
    EXPECT_EQ(r.Header("Content-length"), std::to_string(size));  // the size when opened
    // The body is 4 bytes longer than Content-length says: sending goes on to the end of the file,
    // not to the announced size.
    EXPECT_EQ(body.size(), size + 4);
    EXPECT_EQ(body.substr(body.size() - 4), "TAIL");
}

TEST(WebFiles, LargeFileThroughCurl) {
    // An outside client as the oracle: what curl stores is the file.
    webtest::WebServer web;
    std::string data = Pattern(9 * 1024 * 1024 + 17);
    web.Put("d/large.dat", data);
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    std::string out = web.d.dir / "fetched.dat";
    // With -f curl exits non-zero on an HTTP error instead of storing the error page, and
    // --max-time ends a transfer that hangs. The test needs curl on the path.
    std::string cmd = "curl -sf --http1.0 --max-time 20 -o '" + out +
                      "' http://127.0.0.1:" + std::to_string(web.d.webPort) + "/d/large.dat";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(support::ReadFile(out) == data);
}

TEST(WebFiles, ContentTypesFromTheSystemTable) {
    webtest::WebServer web;
    struct Case {
        const char* name;
        // The spelling of the header is part of the check: "Content-type" with a type found in the
        // table, "Content-Type" with the octet-stream fallback.
        const char* header;
        const char* type;
    };
    const Case cases[] = {
        {"a.txt", "Content-type", "text/plain"},
        {"b.css", "Content-type", "text/css"},
        {"c.PNG", "Content-type", "image/png"},  // case does not matter
        {"d.Jpg", "Content-type", "image/jpeg"},
        {"e.tmp", "Content-Type", "application/octet-stream"},
        {"noext", "Content-Type", "application/octet-stream"},
        {"f.unknownext", "Content-Type", "application/octet-stream"},
        {"dir.png/plain", "Content-Type", "application/octet-stream"},  // ".png/plain"
        {"g.", "Content-Type", "application/octet-stream"},
    };
    for (const Case& c : cases) web.Put(c.name, "x");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = web.Get(std::string("/") + c.name);
        ExpectCommonHead(r, "200 OK");
        // Stops before headers[3] is read from a shorter list. Date, Server and Connection take
        // places 0 to 2, so the type is at 3.
        ASSERT_EQ(r.headers.size(), 5u) << r.raw;
        EXPECT_EQ(r.headers[3].first, c.header);
        EXPECT_EQ(r.headers[3].second, c.type);
    }
}

// A name that exists but cannot be opened, even by root: a socket file.
void MakeSocketFile(const std::string& path) {
    // bind makes the name in the file system and close does not remove it, so the entry stays
    // behind with nobody listening. Opening it as a file then fails whatever the user's rights
    // are.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length must be below the size of sun_path so that the closing zero byte, copied with
    // size() + 1, still fits. A failed assertion leaves this helper but not the test that called
    // it.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    close(fd);
}

TEST(WebFiles, FileThatCannotBeOpenedIsAnswered503) {
    webtest::WebServer web;
    MakeSocketFile(web.Root() + "s.txt");
    MakeSocketFile(web.Root() + "s.htm");
    // Both pages print the request behind a different word, so the body tells which of them was
    // used.
    web.PutSystem("503.htm", "unavailable:###REQUEST###");
    web.PutSystem("404.htm", "missing:###REQUEST###");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    Reply file = web.Get("/s.txt");
    ExpectCommonHead(file, "503 Service Unavailable");
    EXPECT_EQ(file.body, "unavailable:/s.txt");
    EXPECT_EQ(web.Get("/s.htm").body, "missing:/s.htm");  // an unreadable template is a 404
}

// web is empty until Start has run, so each test calls that first. Pages may be put in place after
// it: the tests do so and ask for them at once.
class WebTemplates : public ::testing::Test {
protected:
    void Start(const std::string& serverName = "Morvalen") {
        // The name goes into the settings as it is, so a test can put placeholders into it.
        web = std::make_unique<webtest::WebServer>("SrvName=" + serverName + "\n");
        web->PutSystem("404.htm", "<p>###REQUEST###</p>");
        web->PutSystem("400.htm", "[###REQUEST###]");
        ASSERT_TRUE(web->Start());
    }
    std::unique_ptr<webtest::WebServer> web;
};

TEST_F(WebTemplates, PlaceholdersAreFilled) {
    Start();
    web->Put("p.htm",
             "k1=###KEYCODE### k2=###KEYCODE### s=###SERVERNAME### c=###CHATPORT### "
             "r=###REQUEST###");
    Reply r = web->Get("/p.htm?q=1");
    ExpectCommonHead(r, "200 OK");
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"Date", "Server", "Connection", "Content-type",
                                                   "Content-length"}));
    EXPECT_EQ(r.Header("Content-type"), "text/html");
    // The length is that of the filled page, not of the file as stored.
    EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
    std::smatch m;
    // The request placeholder gives the path alone; "?q=1" must not show up at the end.
    ASSERT_TRUE(std::regex_match(r.body, m,
                                 std::regex("k1=([0-9A-F]{5,20}) k2=([0-9A-F]{5,20}) s=Morvalen "
                                            "c=([0-9]+) r=/p.htm")))
        << r.body;
    EXPECT_EQ(m[1], m[2]);  // one key per page
    EXPECT_EQ(m[3], std::to_string(web->d.chatPort));
}

// Pages of megabytes take another way into the queue: the bytes must be
// the same as for a small page, placeholders and the NUL that ends a page
// included.
TEST_F(WebTemplates, BigPagesAnswerAsSmallOnesDo) {
    Start();
    const std::string port = std::to_string(web->d.chatPort);
    // 1000 bytes for the small way, and 3145728 for the big one. The filled page holds the padding
    // twice, so it reaches more than 6 MiB.
    for (size_t fill : {size_t{1000}, size_t{3} << 20}) {
        struct Case {
            std::string name, text, body;
        };
        const std::string pad(fill, 'x');
        const Case cases[] = {
            {"plain.htm", pad + "end", pad + "end"},
            {"filled.htm", "c=###CHATPORT###" + pad + "s=###SERVERNAME###" + pad + "r=###REQUEST###",
             "c=" + port + pad + "s=Morvalen" + pad + "r=/filled.htm"},
            {"nul.htm", pad + "cut" + std::string(1, '\0') + "gone", pad + "cut"},
        };
        for (const Case& c : cases) {
            web->Put(c.name, c.text);
            Reply r = web->Get("/" + c.name);
            ExpectCommonHead(r, "200 OK");
            EXPECT_EQ(r.Names(), (std::vector<std::string>{"Date", "Server", "Connection",
                                                           "Content-type", "Content-length"}));
            EXPECT_EQ(r.Header("Content-length"), std::to_string(c.body.size())) << c.name;
            EXPECT_TRUE(r.body == c.body) << c.name << " " << fill << ": " << r.body.size();
        }
        // A NUL the request brings in ends the page there.
        Reply r = web->Get("/filled.htm%00");
        // The request is the last thing on this page, so cutting at its zero byte removes nothing
        // else and the body equals the one without %00.
        EXPECT_TRUE(r.body == cases[1].body) << fill << ": " << r.body.size();
    }
}

TEST_F(WebTemplates, EveryPageGetsAFreshKey) {
    Start();
    web->Put("k.HTML", "###KEYCODE###");  // ".HTM" in any case is a template
    std::set<std::string> keys;
    // Twenty pages must give twenty different keys; one repeat would make the set smaller.
    for (int i = 0; i < 20; ++i) {
        std::string key = web->Get("/k.HTML").body;
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{5,20}"))) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 20u);
}

TEST_F(WebTemplates, RequestTextIsEscapedAndNeverExpanded) {
    Start();
    struct Case {
        std::string target;
        const char* shown;
    };
    // The path is decoded first and escaped after. %26lt%3B becomes &lt; and is shown as &amp;lt;,
    // so the reader sees what was sent. A decoded ### stays plain text, a decoded ? starts no
    // query, and the "../" made by ..%2f is dropped.
    const Case cases[] = {
        {"/a%3Cb%3E.htm", "<p>/a&lt;b&gt;.htm</p>"},
        {"/%26lt%3B%22q%22", "<p>/&amp;lt;&quot;q&quot;</p>"},
        {"/%23%23%23SERVERNAME%23%23%23", "<p>/###SERVERNAME###</p>"},
        {"/###KEYCODE###?x=###CHATPORT###", "<p>/###KEYCODE###</p>"},
        {"/a/..%2fb%3f", "<p>/a/b?</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = web->Get(c.target);
        ExpectCommonHead(r, "404 Not Found");
        EXPECT_EQ(r.body, c.shown);
    }
    // A bad request line has read no path.
    EXPECT_EQ(web->Send("PUT /x HTTP/1.0\r\n\r\n").body, "[]");
}

TEST_F(WebTemplates, PlaceholderInTheServerNameIsFilledByTheLaterSteps) {
    // The name carries two placeholders so that the answer shows the order of filling: key, then
    // server name, then port.
    Start("S-###CHATPORT###-###KEYCODE###");
    web->Put("n.htm", "###SERVERNAME###");
    Reply r = web->Get("/n.htm");
    // The key was replaced before the name went in; the port after it.
    EXPECT_EQ(r.body, "S-" + std::to_string(web->d.chatPort) + "-###KEYCODE###");
    // The header takes the name as configured; placeholders are filled in pages, not here.
    EXPECT_EQ(r.Header("Server"), "S-###CHATPORT###-###KEYCODE###");
}

TEST_F(WebTemplates, PageWithoutPlaceholdersGoesOutAsStored) {
    Start();
    // Bytes above 0x7F must pass unchanged, and a tab inside the marker makes it no placeholder at
    // all.
    std::string stored = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n###KEY\tCODE###\r\n\xff";
    web->Put("plain.htm", stored);
    // The length 12 is 6 + 1 + 5. Without it the string would end at the zero byte and the test
    // would show nothing.
    web->Put("nul.htm", std::string("before\0after", 12));
    web->Put("empty.htm", "");
    Reply r = web->Get("/plain.htm");
    EXPECT_EQ(r.body, stored);
    EXPECT_EQ(r.Header("Content-length"), std::to_string(stored.size()));
    Reply nul = web->Get("/nul.htm");  // the page ends at its first zero byte
    EXPECT_EQ(nul.body, "before");
    EXPECT_EQ(nul.Header("Content-length"), "6");
    Reply empty = web->Get("/empty.htm");
    // An empty page is still a page: 200 with length 0, not an error.
    ExpectCommonHead(empty, "200 OK");
    EXPECT_EQ(empty.Header("Content-length"), "0");
    EXPECT_EQ(empty.body, "");
}

TEST(WebErrorPages, PresentMissingAndTooLong) {
    webtest::WebServer web;
    // 404.htm is put in place but no 400.htm, so one server shows both the page and what happens
    // without one.
    web.PutSystem("404.htm", "nf ###SERVERNAME###");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();

    Reply nf = web.Get("/none.htm");
    ExpectCommonHead(nf, "404 Not Found");
    EXPECT_EQ(nf.Names(), (std::vector<std::string>{"Date", "Server", "Connection", "Content-type",
                                                    "Content-length"}));
    EXPECT_EQ(nf.Header("Content-type"), "text/html");
    // "nf " is 3 bytes and "Morvalen" is 8, which makes 11 after filling.
    EXPECT_EQ(nf.Header("Content-length"), "11");
    EXPECT_EQ(nf.body, "nf Morvalen");

    // No 400.htm: a bare 503 head, whatever was asked for.
    ExpectBare503(web.Raw("DELETE / HTTP/1.0\r\n\r\n"));

    auto lines = web.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 4), "404,");
    // The log holds the code that was sent, 503, not the 400 whose page was missing.
    EXPECT_EQ(lines[1].substr(0, 4), "503,");
}

// A folder in place of the page opens and has a size, but reading it fails:
// no answer may announce a body it does not have.
TEST(WebErrorPages, PageThatCannotBeReadGivesTheBare503) {
    webtest::WebServer web;
    // A folder under the page's own name, which open accepts for reading but read does not.
    std::filesystem::create_directories(web.System() + "404.htm");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    ExpectBare503(web.Raw("GET /none.htm HTTP/1.0\r\n\r\n"));
}

TEST(WebErrorPages, PagePathLongerThan259BytesIsUnreadable) {
    support::TempDir base;
    // System folders whose "404.htm" paths are 260 and 259 bytes long.
    size_t k = 260 - 7 - base.path().size() - 2;
    // With a base path of 20 bytes k is 260 - 7 - 20 - 2 = 231, where 7 is "404.htm" and 2 the
    // slashes, so the full path is 20 + 1 + 231 + 1 + 7 = 260. The other folder is one letter
    // shorter and gives 259.
    std::string tooLong = base.path() + "/" + std::string(k, 's') + "/";
    std::string fits = base.path() + "/" + std::string(k - 1, 's') + "/";
    ASSERT_EQ((tooLong + "404.htm").size(), 260u);
    for (const std::string& sys : {tooLong, fits}) {
        std::filesystem::create_directories(sys);
        // Both pages are really there with the same text, so the length of the path is the one
        // thing that differs between the two servers.
        support::WriteFile(sys + "404.htm", "shown");
    }

    webtest::WebServer web;
    web.d.WriteSettings("Root=" + web.Root() + "\nSystem=" + tooLong + "\n");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    Reply r = web.Get("/none");
    ExpectCommonHead(r, "503 Service Unavailable");
    EXPECT_EQ(r.body, "");

    // The control: one byte less and the page is shown, which proves that the 503 above came from
    // the length.
    webtest::WebServer web2;
    web2.d.WriteSettings("Root=" + web2.Root() + "\nSystem=" + fits + "\n");
    ASSERT_TRUE(web2.Start());
    EXPECT_EQ(web2.Get("/none").body, "shown");
}

TEST(WebSamplePages, ShippedPagesAreTemplates) {
    // The pages that come with the build: the start page fills its fields
    // and says it is Shift_JIS; every error page is there.
    webtest::WebServer web;
    std::string share = std::string(SOURCE_DIR) + "/share/";
    web.d.WriteSettings("Root=" + share + "public_html/\nSystem=" + share +
                        "system_html/\nLog=" + web.LogDir() + "\n");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    Reply index = web.Get("/index.htm");
    ExpectCommonHead(index, "200 OK");
    EXPECT_NE(index.body.find("charset=Shift_JIS"), std::string::npos);
    // No marker may be left over, so a misspelt placeholder in the shipped page is caught here as
    // well.
    EXPECT_EQ(index.body.find("###"), std::string::npos) << index.body;
    EXPECT_NE(index.body.find("<code>" + std::to_string(web.d.chatPort) + "</code>"),
              std::string::npos);
    EXPECT_NE(index.body.find("name=\"viewport\""), std::string::npos);
    EXPECT_NE(index.body.find("href=\"chat.htm\""), std::string::npos);
    // Every browser asks for the icon; it is there, as an icon.
    Reply ico = web.Get("/favicon.ico");
    ExpectCommonHead(ico, "200 OK");
    EXPECT_EQ(ico.Header("Content-type"), "image/vnd.microsoft.icon");
    // The literal starts with a zero byte, so its length has to be given or the expected string
    // would be empty.
    EXPECT_EQ(ico.body.substr(0, 4), std::string("\0\0\1\0", 4));
    EXPECT_EQ(web.Get("/favicon.svg").Header("Content-type"), "image/svg+xml");
    EXPECT_EQ(web.Get("/").Header("Location"), "/index.htm");
    EXPECT_EQ(web.Get("/nothing").status, "HTTP/1.0 404 Not Found");
    // Taking "../" out of this path once would leave "/../x", a step up out of the root, so the
    // request is answered as a bad one.
    EXPECT_EQ(web.Get("/....//x").status, "HTTP/1.0 400 Bad Request");
    for (const char* code : {"400", "403", "404", "503"}) {
        // Read from the disk rather than asked from the server, since not every one of these
        // errors is provoked here.
        std::string page = support::ReadFile(share + "system_html/" + code + ".htm");
        EXPECT_NE(page.find("charset=Shift_JIS"), std::string::npos) << code;
    }
}

}  // namespace

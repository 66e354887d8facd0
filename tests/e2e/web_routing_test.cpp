// Request reading and routing of the web service, against the real daemon:
// the request line, percent-decoding, "../" removal, the root test, the
// directory answers and the input that must never be read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/WebClient.h"

namespace {

using webtest::ExpectCommonHead;
using webtest::Reply;

class WebRouting : public ::testing::Test {
protected:
    void SetUp() override {
        web.Put("index.htm", "root index");
        web.Put("A.htm", "page A");
        web.Put("x.htm", "page x");
        web.Put("a/b.htm", "page a/b");
        web.Put("sub/index.htm", "sub index");
        web.Put("only/index.html", "only html");
        web.Put("bare/readme.txt", "no index here");
        // The error pages show the request path the routing saw.
        web.PutSystem("400.htm", "bad:###REQUEST###");
        web.PutSystem("403.htm", "forbidden:###REQUEST###");
        web.PutSystem("404.htm", "missing:###REQUEST###");
        ASSERT_TRUE(web.Start()) << web.d.Stderr();
    }

    webtest::WebServer web;
};

TEST_F(WebRouting, RootIsRedirectedToItsIndexExactly) {
    std::string raw = web.Raw("GET / HTTP/1.0\r\n\r\n");
    Reply r = webtest::Parse(raw);
    ExpectCommonHead(r, "301 Move Temorarily");
    // Nothing but the Location follows; no content headers and no body.
    size_t date = raw.find("Date: ");
    size_t dateEnd = raw.find("\r\n", date);
    EXPECT_EQ(raw.substr(0, date), "HTTP/1.0 301 Move Temorarily\r\n");
    EXPECT_EQ(raw.substr(dateEnd),
              "\r\nServer: Morvalen\r\nConnection: close\r\nLocation: /index.htm\r\n\r\n");
}

struct RouteCase {
    const char* request;
    const char* status;
    const char* body;      // expected body (the error pages echo the path)
    const char* location;  // expected Location, or "" for none
};

TEST_F(WebRouting, RequestLineTable) {
    const RouteCase cases[] = {
        {"get /x.htm\r\n\r\n", "200 OK", "page x", ""},
        {"Get /x.htm HTTP/1.0\r\n\r\n", "200 OK", "page x", ""},
        {"GET /x.htm\n\n", "200 OK", "page x", ""},  // bare line feeds
        {"GET    /x.htm   HTTP/1.0\r\n\r\n", "200 OK", "page x", ""},
        {"GET /x.htm \t \r\n\r\n", "200 OK", "page x", ""},
        {"GET /x.htm HTTP/1.0\r\nHost: h\r\nno colon line\r\nX:y\r\n\r\n", "200 OK", "page x", ""},
        {"HEAD / HTTP/1.0\r\n\r\n", "400 Bad Request", "bad:", ""},
        {"POST / HTTP/1.0\r\n\r\n", "400 Bad Request", "bad:", ""},
        {"GETX / HTTP/1.0\r\n\r\n", "400 Bad Request", "bad:", ""},
        {"GET\r\n\r\n", "400 Bad Request", "bad:", ""},
        {"/x.htm\r\n\r\n", "400 Bad Request", "bad:", ""},
        {"GET /%41.htm\r\n\r\n", "200 OK", "page A", ""},
        {"GET /a%2\r\n\r\n", "404 Not Found", "missing:/a%2", ""},
        {"GET /a%zz\r\n\r\n", "404 Not Found", "missing:/a%zz", ""},
        {"GET /a%4\r\n\r\n", "404 Not Found", "missing:/a%4", ""},
        {"GET /a+b%20c\r\n\r\n", "404 Not Found", "missing:/a+b c", ""},
        {"GET /a/../b.htm\r\n\r\n", "200 OK", "page a/b", ""},
        {"GET /....//x.htm\r\n\r\n", "400 Bad Request", "bad:/../x.htm", ""},
        {"GET /%2e%2e/x.htm\r\n\r\n", "200 OK", "page x", ""},
        {"GET /x.htm?a=1&b\r\n\r\n", "200 OK", "page x", ""},
        {"GET /nothing?x=/../..\r\n\r\n", "404 Not Found", "missing:/nothing", ""},
        // An empty line before any request line: the root, with a bare index name.
        {"\r\n", "301 Move Temorarily", "", "index.htm"},
        // A decoded zero byte ends the path.
        {"GET /x.htm%00.txt\r\n\r\n", "200 OK", "page x", ""},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.request);
        Reply r = web.Send(c.request);
        ExpectCommonHead(r, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Location"), c.location);
    }
}

TEST_F(WebRouting, RawZeroByteEndsThePathLikeADecodedOne) {
    // The routing must test what the file system will open: "/x.htm", a
    // template, not a file called "x.htm<NUL>.bin" sent raw.
    Reply r = web.Send(std::string("GET /x.htm\0.bin HTTP/1.0\r\n\r\n", 28));
    ExpectCommonHead(r, "200 OK");
    EXPECT_EQ(r.Header("Content-type"), "text/html");
    EXPECT_EQ(r.body, "page x");
}

TEST_F(WebRouting, DirectoryAnswers) {
    const RouteCase cases[] = {
        {"GET /sub/ HTTP/1.0\r\n\r\n", "301 Move Temorarily", "", "/sub/index.htm"},
        {"GET /only/ HTTP/1.0\r\n\r\n", "301 Move Temorarily", "", "/only/index.html"},
        {"GET /bare/ HTTP/1.0\r\n\r\n", "403 Forbidden", "forbidden:/bare/", ""},
        {"GET /sub\\ HTTP/1.0\r\n\r\n", "301 Move Temorarily", "", "/sub\\index.htm"},
        // Named without the trailing separator: sent into the folder, not to
        // "subindex.htm" beside it.
        {"GET /sub HTTP/1.0\r\n\r\n", "301 Move Temorarily", "", "/sub/index.htm"},
        {"GET /only HTTP/1.0\r\n\r\n", "301 Move Temorarily", "", "/only/index.html"},
        {"GET /bare HTTP/1.0\r\n\r\n", "403 Forbidden", "forbidden:/bare", ""},
        {"GET //sub// HTTP/1.0\r\n\r\n", "301 Move Temorarily", "", "//sub//index.htm"},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.request);
        Reply r = web.Send(c.request);
        ExpectCommonHead(r, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Location"), c.location);
        if (r.status.find("301") != std::string::npos) {
            EXPECT_EQ(r.headers.size(), 4u) << r.raw;
        }
    }
    // The redirect of a folder named without its separator works end to end.
    web.Put("plain/index.htm", "plain index");
    Reply r = web.Get("/plain");
    ASSERT_EQ(r.Header("Location"), "/plain/index.htm");
    EXPECT_EQ(web.Get(r.Header("Location")).body, "plain index");
}

TEST_F(WebRouting, CurlFollowsTheRedirects) {
    // What a user's client makes of the relative redirects.
    auto curl = [this](const std::string& path) {
        std::string out = web.d.dir / "curl.out";
        std::string cmd = "curl -sfL --http1.0 --max-time 10 -o '" + out +
                          "' 'http://127.0.0.1:" + std::to_string(web.d.webPort) + path + "'";
        return std::system(cmd.c_str()) == 0 ? support::ReadFile(out) : "curl failed";
    };
    EXPECT_EQ(curl("/"), "root index");
    EXPECT_EQ(curl("/sub"), "sub index");
    EXPECT_EQ(curl("/only/"), "only html");
    EXPECT_EQ(curl("/a/b.htm?x=1"), "page a/b");
}

TEST_F(WebRouting, LinesAfterTheRequestAreNeverRead) {
    // Lines after the empty line, in the same packet, are not a second request.
    std::string raw = web.Raw("GET /x.htm HTTP/1.0\r\n\r\nGET /A.htm HTTP/1.0\r\n\r\n");
    Reply r = webtest::Parse(raw);
    EXPECT_EQ(r.body, "page x");
    // A refused method: the header lines after it are not taken in either.
    Reply bad = web.Send("POST / HTTP/1.0\r\nContent-length: 5\r\n\r\nGET /x.htm\r\n\r\n");
    ExpectCommonHead(bad, "400 Bad Request");
    EXPECT_EQ(bad.body, "bad:");
    auto lines = web.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 4), "200,");
    EXPECT_EQ(lines[1].substr(0, 4), "400,");
}

TEST_F(WebRouting, AnswerSurvivesUnreadInput) {
    // A request followed by input the server never reads: closing such a
    // socket plainly resets it and throws away the answer's tail still in
    // flight. The whole file must arrive, and then the server closes.
    std::string big(4 << 20, 'b');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    web.Put("big.bin", big);
    int fd = support::Connect(web.d.webPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n" + std::string(100000, 'z')));
    Reply r = webtest::Parse(support::RecvAll(fd));
    close(fd);
    ExpectCommonHead(r, "200 OK");
    EXPECT_EQ(r.Header("Content-length"), std::to_string(big.size()));
    EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes";
}

TEST_F(WebRouting, ShortAnswerSurvivesUnreadInput) {
    // The same for an answer the kernel takes at once: the input left
    // unread still makes the close wait for the client.
    int fd = support::Connect(web.d.webPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(fd, "GET /x.htm HTTP/1.0\r\n\r\n" + std::string(100000, 'z')));
    Reply r = webtest::Parse(support::RecvAll(fd));
    close(fd);
    ExpectCommonHead(r, "200 OK");
    EXPECT_EQ(r.body, "page x");
}

TEST_F(WebRouting, AnswerSurvivesInputSentWhileItIsUnderWay) {
    // Input that comes only once the answer is in the kernel, after the
    // request was complete: the server cannot know at the end of the head
    // that more will come, and a close that did not drain it would reset
    // the answer's tail away.
    std::string big(2 << 20, 'b');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    web.Put("big.bin", big);
    // A small receive window keeps most of the answer in the server's kernel.
    int fd = support::Connect(web.d.webPort, 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(support::SendAll(fd, std::string(1000, 'z')));
    Reply r = webtest::Parse(support::RecvAll(fd));
    close(fd);
    ExpectCommonHead(r, "200 OK");
    EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes";
}

TEST_F(WebRouting, AnswerSurvivesInputSentOnceItIsAllInTheKernel) {
    // The same when the kernel took the whole answer at once and the server
    // closed before the input came: the half still waiting for the client's
    // window is kept by the close's wait, not lost to a reset.
    std::string mid(32 << 10, 'm');
    for (size_t i = 0; i < mid.size(); i += 4096) mid[i] = static_cast<char>('a' + i / 4096 % 26);
    web.Put("mid.bin", mid);
    int fd = support::Connect(web.d.webPort, 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(fd, "GET /mid.bin HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(support::SendAll(fd, std::string(1000, 'z')));
    Reply r = webtest::Parse(support::RecvAll(fd));
    close(fd);
    ExpectCommonHead(r, "200 OK");
    EXPECT_TRUE(r.body == mid) << "body of " << r.body.size() << " bytes";
}

// A request line or a header line past 64 KiB gets the 400 page and its
// access-log line (path and query unread, so empty, as for any bad request
// line), then the close; what the client sends after it is not read. curl
// sees the answer too.
TEST_F(WebRouting, ALineOver64KiBIsAnswered400AndLogged) {
    const std::string longPath = "/" + std::string(70000, 'p');
    const struct {
        const char* name;
        std::string request;
        std::string body;  // the 400 page shows the path the routing saw
        std::string logged;
    } rows[] = {
        {"request line", "GET " + longPath + "?q=1 HTTP/1.0\r\nHost: h\r\n\r\n", "bad:", ",,"},
        {"request line without end", "GET " + longPath + std::string(200000, 'q'), "bad:", ",,"},
        {"header line",
         "GET /x.htm?a=1 HTTP/1.0\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n", "bad:/x.htm",
         ",/x.htm,a=1"},
    };
    for (const auto& row : rows) {
        int fd = support::Connect(web.d.webPort);
        ASSERT_GE(fd, 0);
        support::SendAll(fd, row.request);
        Reply r = webtest::Parse(support::RecvAll(fd));
        close(fd);
        EXPECT_EQ(r.status, "HTTP/1.0 400 Bad Request") << row.name;
        EXPECT_EQ(r.body, row.body) << row.name;
    }
    std::string curl =
        support::Capture("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" +
                         std::to_string(web.d.webPort) + longPath + "'");
    EXPECT_EQ(curl, "400");
    std::vector<std::string> lines = web.LogLines();
    ASSERT_EQ(lines.size(), std::size(rows) + 1);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string logged = i < std::size(rows) ? rows[i].logged : ",,";
        EXPECT_EQ(lines[i].substr(0, 4), "400,") << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - logged.size() - 2), logged + "\r\n");
    }
}

TEST_F(WebRouting, NoEmptyLineNoAnswer) {
    int fd = support::Connect(web.d.webPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(fd, "GET /x.htm HTTP/1.0\r\nHost: h\r\n"));
    EXPECT_EQ(support::RecvAll(fd, 300), "");
    // The empty line, later, completes it.
    ASSERT_TRUE(support::SendAll(fd, "\r\n"));
    EXPECT_EQ(webtest::Parse(support::RecvAll(fd)).body, "page x");
    close(fd);
}

// Every row tries to read outside the root. Only the symbolic link, placed
// there by whoever owns the root, leads out; request paths never do.
TEST(WebTraversal, NoRequestReadsOutsideTheRoot) {
    webtest::WebServer web;
    web.Put("x.htm", "page x");
    web.Put("sub/y.txt", "y");
    web.PutSystem("400.htm", "bad:###REQUEST###");
    web.PutSystem("404.htm", "missing:###REQUEST###");
    const std::string secret = "TOP-SECRET-BYTES";
    support::WriteFile(web.d.dir / "secret.txt", secret);
    support::WriteFile(web.d.dir / "secret.htm", secret);
    std::filesystem::create_symlink("../secret.txt", web.Root() + "link.txt");
    std::filesystem::create_symlink(web.d.dir.path(), web.Root() + "up");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();

    struct Case {
        std::string target;
        const char* status;
    };
    const Case cases[] = {
        {"/../secret.txt", "404 Not Found"},  // "../" removed: root/secret.txt
        {"/....//secret.txt", "400 Bad Request"},
        {"/..././secret.txt", "400 Bad Request"},  // the removal makes a new "../"
        {"/....\\\\secret.txt", "400 Bad Request"},
        {"....\\\\secret.txt", "400 Bad Request"},
        {"/..\\secret.txt", "404 Not Found"},
        {"/%2e%2e/secret.txt", "404 Not Found"},
        {"/%2e%2e%2fsecret.txt", "404 Not Found"},
        {"/.%2e/secret.txt", "404 Not Found"},
        {"/..%5csecret.txt", "404 Not Found"},
        {"/%2e%2e%5c%2e%2e%5csecret.txt", "404 Not Found"},
        {"/%2e%2e%2e%2e%2f%2fsecret.txt", "400 Bad Request"},
        {"/....%5c%5csecret.txt", "400 Bad Request"},
        {"/sub/../../secret.txt", "404 Not Found"},
        {"/sub/..../..../secret.txt", "404 Not Found"},
        {"//..//secret.txt", "404 Not Found"},
        {"/sub/..", "400 Bad Request"},  // no "../" to remove; resolves to the root without its '/'
        {"/.", "400 Bad Request"},
        {"/..", "400 Bad Request"},
        {"/../../../../../../../../secret.htm", "404 Not Found"},
        {"/..../..../..../secret.htm", "404 Not Found"},
        {"/x.htm%00/../../secret.txt", "200 OK"},  // the zero byte ends the path: /x.htm
        {"//" + web.d.dir.path() + "/secret.txt", "404 Not Found"},
        {"/" + std::string(300, 'a'), "400 Bad Request"},  // longer than 259 bytes
        {"/up/secret.txt", "200 OK"},  // through the link: served (see note below)
        {"/link.txt", "200 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = web.Get(c.target);
        ExpectCommonHead(r, c.status);
        bool viaLink = c.target == "/link.txt" || c.target == "/up/secret.txt";
        if (viaLink)
            EXPECT_EQ(r.body, secret);
        else
            EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    }
}

TEST(WebTraversal, PathLengthBoundIsOnTheResolvedPath) {
    webtest::WebServer web;
    web.PutSystem("400.htm", "bad");
    web.PutSystem("404.htm", "missing");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    size_t rootLen = web.Root().size();  // ends in '/'
    // Resolved: root followed by the name; 259 bytes in all is still a path,
    // 260 is not.
    std::string fits(259 - rootLen, 'f');
    std::string over(260 - rootLen, 'f');
    EXPECT_EQ(web.Get("/" + fits).status, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(web.Get("/" + over).status, "HTTP/1.0 400 Bad Request");
    // Components that resolve away do not count; a trailing separator does.
    EXPECT_EQ(web.Get("/" + fits + "/./././.").status, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(web.Get("/" + fits + "/").status, "HTTP/1.0 400 Bad Request");
}

}  // namespace

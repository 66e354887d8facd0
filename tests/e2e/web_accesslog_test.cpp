// The access log against the real daemon: its file name, and each line
// exactly, one per answer, in the daemon's local time (a fixed zone nine
// hours east of UTC, so that local time and the HTTP Date cannot agree by
// accident).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/WebClient.h"

namespace {

using webtest::Reply;

std::string Format(time_t t, const char* format, bool local) {
    tm parts{};
    if (local)
        localtime_r(&t, &parts);
    else
        gmtime_r(&t, &parts);
    char buf[64];
    strftime(buf, sizeof buf, format, &parts);
    return buf;
}

class WebAccessLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Inherited by the daemon.
        setenv("TZ", "XST-9", 1);
        tzset();
        web.Put("x.txt", "x");
        web.Put("a,b.txt", "ab");
        web.Put("index.htm", "i");
        web.Put("dir/readme", "");
        web.PutSystem("404.htm", "404");
        web.PutSystem("400.htm", "400");
        before = time(nullptr);
        ASSERT_TRUE(web.Start()) << web.d.Stderr();
    }

    // The line without its time field, and checks the time field itself.
    std::string WithoutTime(const std::string& line, time_t from, time_t to) {
        std::smatch m;
        if (!std::regex_match(line, m, std::regex("([^,]*,[^,]*,)([0-9/: ]{14}),([\\s\\S]*)")))
            return "unparsed: " + line;
        bool inWindow = false;
        for (time_t t = from; t <= to; ++t)
            inWindow = inWindow || m[2] == Format(t, "%m/%d %H:%M:%S", true);
        EXPECT_TRUE(inWindow) << m[2];
        return m[1].str() + "<time>," + m[3].str();
    }

    webtest::WebServer web;
    time_t before = 0;
};

TEST_F(WebAccessLog, OneExactLinePerAnswer) {
    time_t from = time(nullptr);
    Reply r404 = web.Get("/x.htm?a=1");
    Reply r301 = web.Get("/");
    Reply r200 = web.Get("/x.txt");
    Reply r400 = web.Send("FETCH /x.txt?q=2 HTTP/1.0\r\n\r\n");
    web.Get("/a,b.txt?c,d=%20&e");
    web.Get("/%2e%2e/x.txt?..");
    web.Send("\r\n");
    // A connection that ends before its request is complete makes no answer.
    int fd = support::Connect(web.d.webPort);
    support::SendAll(fd, "GET /x.txt HTTP/1.0\r\n");
    close(fd);
    web.Get("/missing-page");
    web.Get("/dir/");  // 403 without a 403.htm: the bare 503 is what is logged
    time_t to = time(nullptr);

    const std::string peer = "127.0.0.1(127.0.0.1),";
    const std::vector<std::string> expected = {
        "404," + peer + "<time>,/x.htm,a=1\r\n",
        "301," + peer + "<time>,/,\r\n",
        "200," + peer + "<time>,/x.txt,\r\n",
        "400," + peer + "<time>,,\r\n",                       // no path and no query were read
        "200," + peer + "<time>,/a%2Cb.txt,c%2Cd=%20&e\r\n",  // commas escaped
        "200," + peer + "<time>,/x.txt,..\r\n",
        "301," + peer + "<time>,,\r\n",
        "404," + peer + "<time>,/missing-page,\r\n",
        "503," + peer + "<time>,/dir/,\r\n",
    };
    std::vector<std::string> lines = web.LogLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(WithoutTime(lines[i], from, to), expected[i]);

    // The HTTP Date is UTC, the log local time.
    std::string date = r200.Header("Date");
    bool utc = false;
    for (time_t t = from; t <= to; ++t)
        utc = utc || date == Format(t, "%a, %d %b %Y %H:%M:%S GMT", false);
    EXPECT_TRUE(utc) << date;
}

// Whatever a request holds, it is one line of six fields, and no control
// byte reaches the terminal that tails the log: control bytes, DEL and
// commas of the path (decoded) and of the query (raw) are written as %XX.
TEST_F(WebAccessLog, AHostileRequestIsOneLineOfItsFields) {
    const struct {
        std::string target;  // as sent; raw bytes in it go on the wire as they are
        std::string logged;  // path and query as the line holds them
    } cases[] = {
        // A forged line: CR LF and the fields of another answer.
        {"/x%0D%0A200,10.0.0.1(admin),01/01%2000:00:00,/secret.htm,",
         "/x%0D%0A200%2C10.0.0.1(admin)%2C01/01 00:00:00%2C/secret.htm%2C,"},
        {"/%1B[2J%1B]0;owned%07", "/%1B[2J%1B]0;owned%07,"},
        {"/x.txt?a=\x1b[31m,b=%0A\x7f", "/x.txt,a=%1B[31m%2Cb=%0A%7F"},
        {"/%7F%09x", "/%7F%09x,"},
        {"/%25,?%", "/%%2C,%"},
    };
    time_t from = time(nullptr);
    for (const auto& c : cases) web.Get(c.target);
    time_t to = time(nullptr);
    std::vector<std::string> lines = web.LogLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = WithoutTime(lines[i], from, to);
        size_t at = line.find("<time>,");
        ASSERT_NE(at, std::string::npos) << lines[i];
        EXPECT_EQ(line.substr(at + 7), cases[i].logged + "\r\n") << cases[i].target;
        for (size_t k = 0; k + 2 < lines[i].size(); ++k) {
            unsigned char u = static_cast<unsigned char>(lines[i][k]);
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << "byte " << int(u) << " in " << cases[i].target;
        }
        // code, address(name), time, path, query
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 4) << lines[i];
    }
}

TEST_F(WebAccessLog, FileIsNamedAfterTheStartInLocalTime) {
    time_t after = time(nullptr);
    // The file is made by the first answer, under the start's name.
    web.Raw("GET /x.txt HTTP/1.0\r\n\r\n");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(web.LogDir()))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    bool match = false;
    for (time_t t = before; t <= after; ++t)
        match = match || names[0] == Format(t, "%y_%m%d_%H%M.txt", true);
    EXPECT_TRUE(match) << names[0];
}

TEST(WebAccessLogFolder, MissingFolderMeansNoLogButAnswersGoOut) {
    webtest::WebServer web;
    web.Put("x.txt", "x");
    // A log folder that cannot be made: a file stands where it would be.
    support::WriteFile(web.d.dir / "blocked", "");
    web.d.WriteSettings("Root=" + web.Root() + "\nLog=" + (web.d.dir / "blocked/log") + "\n");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    EXPECT_EQ(web.Get("/x.txt").body, "x");
}

}  // namespace

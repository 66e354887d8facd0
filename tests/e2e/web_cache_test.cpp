// The web service keeps descriptors of small files and templates it answered
// lately. Whatever happens to such a file between two requests, the second
// answer is the file as it is then: never a stale copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "e2e/WebClient.h"

namespace {

using webtest::Reply;

struct CChange {
    const char* name;
    // Changes f.txt in the web root.
    std::function<void(const std::string& root)> change;
    const char* after;  // the body after the change; nullptr: not checked
    const char* status;  // expected status after the change; nullptr: not 200
};

void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(WebFileCache, EveryChangeBetweenTwoRequestsIsSeen) {
    const CChange changes[] = {
        {"rewritten in place, same size",
         [](const std::string& r) { Write(r + "f.txt", "BBBB"); }, "BBBB", "200 OK"},
        {"grown", [](const std::string& r) { Write(r + "f.txt", "AAAA and more"); },
         "AAAA and more", "200 OK"},
        {"truncated", [](const std::string& r) { Write(r + "f.txt", "A"); }, "A", "200 OK"},
        {"replaced by rename",
         [](const std::string& r) {
             Write(r + "new.tmp", "CCCC");
             std::rename((r + "new.tmp").c_str(), (r + "f.txt").c_str());
         },
         "CCCC", "200 OK"},
        {"removed", [](const std::string& r) { std::remove((r + "f.txt").c_str()); }, nullptr,
         nullptr},
        {"removed and made again",
         [](const std::string& r) {
             std::remove((r + "f.txt").c_str());
             Write(r + "f.txt", "DDDD");
         },
         "DDDD", "200 OK"},
        {"replaced by a folder",
         [](const std::string& r) {
             std::remove((r + "f.txt").c_str());
             std::filesystem::create_directory(r + "f.txt");
         },
         nullptr, nullptr},
    };
    webtest::WebServer web;
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    for (const CChange& c : changes) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(web.Root() + "f.txt");
        web.Put("f.txt", "AAAA");
        // Twice, so that the second answer comes from a kept descriptor.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(web.Get("/f.txt").body, "AAAA");
        c.change(web.Root());
        Reply r = web.Get("/f.txt");
        if (c.status) {
            EXPECT_EQ(r.status, std::string("HTTP/1.0 ") + c.status);
        } else {
            EXPECT_NE(r.status, "HTTP/1.0 200 OK");
        }
        if (c.after) {
            EXPECT_EQ(r.body, c.after);
        }
    }
}

TEST(WebFileCache, TemplateChangedInPlaceIsSeen) {
    webtest::WebServer web;
    web.Put("p.htm", "one ###SERVERNAME###");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    Reply first = web.Get("/p.htm");
    ASSERT_EQ(web.Get("/p.htm").body, first.body);
    std::string name = first.body.substr(4);
    Write(web.Root() + "p.htm", "two ###SERVERNAME###");
    EXPECT_EQ(web.Get("/p.htm").body, "two " + name);
}

TEST(WebFileCache, PermissionTakenAwayIsSeen) {
    webtest::WebServer web;
    web.Put("f.txt", "AAAA");
    if (geteuid() == 0) {
        // Root reads every file: the server runs as nobody, in a folder of its own.
        if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
        web.d.wrapper = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        ASSERT_EQ(system(("chown -R nobody:nogroup '" + web.d.Dir() + "'").c_str()), 0);
    }
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(web.Get("/f.txt").body, "AAAA");
    ASSERT_EQ(chmod((web.Root() + "f.txt").c_str(), 0), 0);
    Reply r = web.Get("/f.txt");
    EXPECT_NE(r.status, "HTTP/1.0 200 OK");
    EXPECT_NE(r.body, "AAAA");
}

}  // namespace

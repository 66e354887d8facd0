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
    const char* after;   // the body after the change; nullptr: not checked
    const char* status;  // expected status after the change; nullptr: not 200
};

void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(WebFileCache, EveryChangeBetweenTwoRequestsIsSeen) {
    const CChange changes[] = {
        {"rewritten in place, same size", [](const std::string& r) { Write(r + "f.txt", "BBBB"); },
         "BBBB", "200 OK"},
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

// A kept descriptor is trusted without a stat while nothing on its path is
// told to change: the folders that lead to the file count as much as the
// file, and so do other names of it and the targets of links on the way.
TEST(WebFileCache, ChangesOfTheFoldersOnThePathAreSeen) {
    namespace fs = std::filesystem;
    struct CCase {
        const char* name;
        // Makes d/f.txt under the root answer "AAAA".
        std::function<void(const std::string& root, const std::string& outside)> setup;
        std::function<void(const std::string& root, const std::string& outside)> change;
        const char* after;  // nullptr: not 200
    };
    auto plain = [](const std::string& r, const std::string&) {
        fs::create_directory(r + "d");
        Write(r + "d/f.txt", "AAAA");
    };
    auto linked = [](const std::string& r, const std::string& o) {
        fs::create_directory(r + "d");
        fs::create_directory(o + "sub");
        Write(o + "sub/t.txt", "AAAA");
        fs::create_symlink(o + "sub/t.txt", r + "d/f.txt");
    };
    const CCase cases[] = {
        {"folder renamed, another made in its place", plain,
         [](const std::string& r, const std::string&) {
             fs::rename(r + "d", r + "d.old");
             fs::create_directory(r + "d");
             Write(r + "d/f.txt", "BBBB and more");
         },
         "BBBB and more"},
        {"folder removed", plain,
         [](const std::string& r, const std::string&) { fs::remove_all(r + "d"); }, nullptr},
        {"folder replaced by a link to another", plain,
         [](const std::string& r, const std::string& o) {
             fs::rename(r + "d", r + "d.old");
             fs::create_directory(o + "e");
             Write(o + "e/f.txt", "CC");
             fs::create_directory_symlink(o + "e", r + "d");
         },
         "CC"},
        {"grown through another name in another folder", plain,
         [](const std::string& r, const std::string& o) {
             fs::create_hard_link(r + "d/f.txt", o + "other");
             std::ofstream(o + "other", std::ios::binary | std::ios::app) << " and more";
         },
         "AAAA and more"},
        {"the folder of a link's target renamed, another made in its place", linked,
         [](const std::string&, const std::string& o) {
             fs::rename(o + "sub", o + "sub.old");
             fs::create_directory(o + "sub");
             Write(o + "sub/t.txt", "DDDDDD");
         },
         "DDDDDD"},
        {"a link's target truncated", linked,
         [](const std::string&, const std::string& o) { Write(o + "sub/t.txt", "E"); }, "E"},
    };
    webtest::WebServer web;
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    const std::string outside = web.d.Dir() + "/outside/";
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* p : {"d", "d.old"}) fs::remove_all(web.Root() + p);
        fs::remove_all(outside);
        fs::create_directory(outside);
        c.setup(web.Root(), outside);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(web.Get("/d/f.txt").body, "AAAA");
        c.change(web.Root(), outside);
        Reply r = web.Get("/d/f.txt");
        if (c.after) {
            EXPECT_EQ(r.status, "HTTP/1.0 200 OK");
            EXPECT_EQ(r.body, c.after);
        } else {
            EXPECT_NE(r.status, "HTTP/1.0 200 OK");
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

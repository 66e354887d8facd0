// The headers a browser needs (nosniff, who may frame a page, where the
// chat page's scripts come from), against the real daemon: on the chat
// page, the files it loads and the door always; on every other answer only
// when [WebSrv] SecurityHeaders=1, so that without it those answers keep
// their bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/DoorClient.h"
#include "e2e/WebClient.h"

namespace {

using webtest::Reply;

// Compared as a whole string, so the order and spacing of the directives count as much as their
// values.
const std::string kFramed = "frame-ancestors 'self'";
// The script-src 'self' lets the page load chat.js from its own server but blocks inline scripts,
// so chat.htm must keep its code in that file.
const std::string kChatPage =
    "frame-ancestors 'self'; script-src 'self'; object-src 'none'; base-uri 'self'";

// One raw request and the head it must get; name only labels failures.
struct Row {
    const char* name;
    std::string request;
    std::string status;  // the first line
    std::string policy;  // Content-Security-Policy, "" for none (and then no nosniff)
};

// Needs a started server. Each row gets its own connection, and the EXPECTs let the remaining rows
// run after a failure.
void Check(webtest::WebServer& web, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        doortest::DoorClient c(web.d.webPort);
        std::string head = c.UpgradeWith(row.request);
        Reply r = webtest::Parse(head);
        // With no line end in the answer, find gives npos and the whole text is compared, so an
        // empty answer fails here.
        EXPECT_EQ(head.substr(0, head.find("\r\n")), row.status) << row.name;
        EXPECT_EQ(r.Header("Content-Security-Policy"), row.policy) << row.name;
        // The two headers are expected together or not at all, so an empty policy also demands
        // that nosniff is absent.
        EXPECT_EQ(r.Header("X-Content-Type-Options"), row.policy.empty() ? "" : "nosniff")
            << row.name;
        // Each at most once.
        size_t n = 0;
        // Each match adds 1, so a policy sent twice gives 2 and fails; 0 is fine for rows without
        // one.
        for (const std::string& name : r.Names()) n += name == "Content-Security-Policy";
        EXPECT_LE(n, 1u) << row.name;
    }
}

// The first six rows expect the same headers under either setting; others is the policy expected
// on the last six, "" meaning none.
std::vector<Row> Rows(int webPort, const std::string& others) {
    auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.0\r\n\r\n"; };
    const std::string door = doortest::UpgradeRequest(webPort);
    // The same upgrade, but with an Origin from another host, which the door must answer with 403.
    std::string foreign = doortest::UpgradeRequest(webPort, "Origin: http://elsewhere.example\r\n");
    return {
        {"the chat page", get("/chat.htm"), "HTTP/1.0 200 OK", kChatPage},
        {"its script", get("/chat.js"), "HTTP/1.0 200 OK", kFramed},
        {"its style", get("/chat.css"), "HTTP/1.0 200 OK", kFramed},
        {"its icon", get("/favicon.svg?v=1"), "HTTP/1.0 200 OK", kFramed},
        {"the door", door, "HTTP/1.1 101 Switching Protocols", kFramed},
        {"the door refusing a foreign page", foreign, "HTTP/1.0 403 Forbidden", kFramed},
        {"another page", get("/index.htm"), "HTTP/1.0 200 OK", others},
        {"another file", get("/x.txt"), "HTTP/1.0 200 OK", others},
        {"a missing file", get("/missing.js"), "HTTP/1.0 404 Not Found", others},
        {"a directory", get("/sub"), "HTTP/1.0 301 Move Temorarily", others},
        {"a bad request line", "FETCH / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", others},
        {"a refused room log", get("/MorvalenLog.zip?room=lobby&key=x"), "HTTP/1.0 404 Not Found",
         others},
    };
}

// Supplies what the rows ask for. missing.js is left out on purpose to get the 404, and
// sub/index.htm gives /sub an index to redirect to.
void PutPages(webtest::WebServer& web) {
    web.Put("chat.htm", "<script src=\"chat.js\"></script>###KEYCODE###");
    web.Put("chat.js", "'use strict';");
    web.Put("chat.css", "body{}");
    web.Put("favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    web.Put("index.htm", "index");
    web.Put("x.txt", "x");
    web.Put("sub/index.htm", "sub");
    web.PutSystem("400.htm", "400");
    web.PutSystem("403.htm", "403");
    web.PutSystem("404.htm", "404");
}

TEST(WebHeaders, OurOwnAnswersCarryThemAndTheOthersKeepTheirBytes) {
    webtest::WebServer web;
    PutPages(web);
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    Check(web, Rows(web.d.webPort, ""));
}

// Only the last six rows change, from no policy to kFramed; the chat page must keep its longer
// policy rather than get the general one.
TEST(WebHeaders, TheSettingPutsThemOnEveryAnswer) {
    webtest::WebServer web("", "SecurityHeaders=1\n");
    PutPages(web);
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    Check(web, Rows(web.d.webPort, kFramed));
}

}  // namespace

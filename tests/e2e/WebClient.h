// Web service test support: the real morvalend with a document root, a
// system folder and an access-log folder in its temp folder, raw requests,
// and answers split into status line, headers (in order) and body.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/Daemon.h"

namespace webtest {

struct Reply {
    std::string raw;
    std::string status;  // "HTTP/1.0 200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;  // a head ended by an empty line arrived

    // The value of the first header with exactly this name, or "".
    std::string Header(const std::string& name) const {
        for (auto& [n, v] : headers)
            if (n == name) return v;
        return "";
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (auto& h : headers) out.push_back(h.first);
        return out;
    }
};

inline Reply Parse(const std::string& raw) {
    Reply r;
    r.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.complete = true;
    std::string head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            r.status = line;
            first = false;
            continue;
        }
        size_t colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon),
                               colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    return r;
}

// The three common headers, checked in order with a plausible English date.
inline void ExpectCommonHead(const Reply& r, const std::string& status,
                             const std::string& server = "Morvalen") {
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.status, "HTTP/1.0 " + status);
    ASSERT_GE(r.headers.size(), 3u) << r.raw;
    EXPECT_EQ(r.headers[0].first, "Date");
    EXPECT_TRUE(
        std::regex_match(r.headers[0].second,
                         std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
        << r.headers[0].second;
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>("Server", server)));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>("Connection", "close")));
}

// A morvalend whose Root, System and Log folders live in its temp folder.
class WebServer {
public:
    explicit WebServer(const std::string& generalExtra = "", const std::string& webExtra = "") {
        std::filesystem::create_directories(Root());
        std::filesystem::create_directories(System());
        d.WriteSettings(
            "Root=" + Root() + "\nSystem=" + System() + "\nLog=" + LogDir() + "\n" + webExtra, "",
            generalExtra);
    }

    bool Start() { return d.Start(); }

    std::string Root() const { return d.dir / "root/"; }
    std::string System() const { return d.dir / "system/"; }
    std::string LogDir() const { return d.dir / "log/"; }

    // A file under the root (folders made as needed).
    void Put(const std::string& rel, const std::string& content) const {
        std::filesystem::path p = Root() + rel;
        std::filesystem::create_directories(p.parent_path());
        support::WriteFile(p.string(), content);
    }
    void PutSystem(const std::string& name, const std::string& content) const {
        support::WriteFile(System() + name, content);
    }

    std::string Raw(const std::string& request) const {
        return support::HttpRaw(d.webPort, request);
    }
    Reply Send(const std::string& request) const { return Parse(Raw(request)); }
    Reply Get(const std::string& target) const {
        return Send("GET " + target + " HTTP/1.0\r\n\r\n");
    }

    // The access-log lines of the one log file, each with its CR LF.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        for (auto& e : std::filesystem::directory_iterator(LogDir())) {
            std::string text = support::ReadFile(e.path().string());
            size_t pos = 0;
            while (pos < text.size()) {
                size_t eol = text.find("\r\n", pos);
                size_t next = eol == std::string::npos ? text.size() : eol + 2;
                lines.push_back(text.substr(pos, next - pos));
                pos = next;
            }
        }
        return lines;
    }

    support::Daemon d;
};

}  // namespace webtest

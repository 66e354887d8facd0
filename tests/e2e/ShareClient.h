// Sharing a file through the door, as the page does it: SHARE with the
// name, size and address, the bytes as binary frames, the answers read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/DoorClient.h"
#include "support/Daemon.h"

namespace sharetest {

using doortest::DoorClient;

// A door member logged in to lobby, its login reply and member list read.
inline std::unique_ptr<DoorClient> Member(int webPort, const std::string& name) {
    auto c = std::make_unique<DoorClient>(webPort);
    EXPECT_TRUE(c->Open());
    c->Send("CMD:SRV\nDAT:lobby\n\n");
    EXPECT_EQ(c->NextText().rfind("CMD:SRV\nRES:OK\n", 0), 0u);
    c->Send("CMD:LOGIN\nUSER:" + name + "\n\n");
    EXPECT_EQ(c->NextText().rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);
    EXPECT_EQ(c->NextText().rfind("CMD:USR\nMODE:ALL\n", 0), 0u);
    return c;
}

inline std::string Percent(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

inline std::string Base(int webPort) { return "http://127.0.0.1:" + std::to_string(webPort); }

// SHARE's first answer: "OK <id>" or "ERR <reason>".
inline std::string Ask(DoorClient& c, int webPort, const std::string& name, size_t size) {
    c.Send("CMD:SHARE\nNAME:" + Percent(name) + "\nSIZE:" + std::to_string(size) +
           "\nBASE:" + Base(webPort) + "\n\n");
    std::string reply = c.NextText();
    static const std::regex answer("CMD:SHARE\nRES:(OK|ERR)\n(ID|ERR):([^\n]*)\n\n");
    std::smatch m;
    if (!std::regex_match(reply, m, answer)) return "? " + reply;
    return m[1].str() + " " + m[3].str();
}

// The bytes in binary frames of at most piece bytes.
inline void SendBytes(DoorClient& c, const std::string& bytes, size_t piece = 100000) {
    for (size_t at = 0; at < bytes.size(); at += piece)
        c.SendRaw(doortest::MakeFrame({0x2, bytes.substr(at, piece)}));
}

// The whole upload; the address the server answered with, "" on a refusal
// (then *why holds it).
inline std::string Share(DoorClient& c, int webPort, const std::string& name,
                         const std::string& bytes, std::string* why = nullptr) {
    std::string first = Ask(c, webPort, name, bytes.size());
    if (first.rfind("OK ", 0) != 0) {
        if (why) *why = first;
        return "";
    }
    SendBytes(c, bytes);
    std::string done = c.NextText();
    static const std::regex answer("CMD:SHARE\nRES:DONE\nDAT:([^\n]*)\n\n");
    std::smatch m;
    if (!std::regex_match(done, m, answer)) {
        if (why) *why = done;
        return "";
    }
    return m[1].str();
}

// The target of an address ("/share/<id>/<name>").
inline std::string Target(const std::string& address, int webPort) {
    return address.substr(Base(webPort).size());
}

// The names in the share folder.
inline std::vector<std::string> Folder(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A small PNG (1x1) and a PDF as a browser would send them.
inline std::string Png() {
    return std::string(
               "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1F\x15\xC4\x89", 33) +
           std::string(
               "\0\0\0\rIDATx\x9C\x63\xF8\xFF\xFF?"
               "\0\x05\xFE\x02\xFE\xA7\x35\x81\x84\0\0\0\0IEND\xAE"
               "B`\x82",
               37);
}
inline std::string Pdf() { return "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"; }

}  // namespace sharetest

// A chat client for the end-to-end tests: puts the two lead bytes before
// every value, reads whole blocks, and masks the clock in what it reads.
#pragma once

#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/Daemon.h"

namespace chattest {

// An oracle outside the server: glibc's iconv, UTF-8 to the given encoding.
inline std::string Encode(const std::string& utf8, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &o, &outLeft);  // shift back
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "";
    out.resize(out.size() - outLeft);
    return out;
}
inline std::string Sjis(const std::string& utf8) { return Encode(utf8, "CP932"); }

// "HH:MM" times become "*" so that whole blocks and log lines compare.
inline std::string MaskTimes(const std::string& text) {
    static const std::regex date("DATE:[0-2][0-9]:[0-5][0-9]\n");
    static const std::regex stamp("\\([0-2][0-9]:[0-5][0-9]\\) ");
    return std::regex_replace(std::regex_replace(text, date, "DATE:*\n"), stamp, "(*) ");
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline const std::string kSjisLead = "\x81\x40";  // an ideographic space

class ChatClient {
public:
    explicit ChatClient(int port, int rcvbuf = 0) {
        m_fd = support::Connect(port, rcvbuf);
    }
    ~ChatClient() { Close(); }
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // One block; every value gets lead in front of it.
    bool Send(const Fields& fields, const std::string& lead = kSjisLead) {
        std::string text;
        for (const auto& [key, value] : fields) text += key + ":" + lead + value + "\n";
        return SendRaw(text + "\n");
    }
    bool SendRaw(const std::string& bytes) { return support::SendAll(m_fd, bytes); }

    // The next whole block (with its empty line), times masked; "" on timeout.
    std::string Block(int timeoutMs = 5000) {
        std::string got;
        if (!support::RecvUntil(m_fd, "\n\n", m_pending, got, timeoutMs)) return "";
        return MaskTimes(got);
    }
    // The next block as it came, clock included.
    std::string RawBlock(int timeoutMs = 5000) {
        std::string got;
        if (!support::RecvUntil(m_fd, "\n\n", m_pending, got, timeoutMs)) return "";
        return got;
    }
    // True when the server closed the connection; bytes before the close
    // are kept in what was read.
    bool Closed(int timeoutMs = 5000) { return support::ClosedKeeping(m_fd, m_pending, timeoutMs); }
    const std::string& Pending() const { return m_pending; }

    // Shortcuts for the usual steps.
    std::string Select(const std::string& channel) {
        Send({{"CMD", "SRV"}, {"DAT", channel}});
        return Block();
    }
    // Sends LOGIN; returns the login reply. A successful login is followed
    // by the member list, which goes to memberList when asked for.
    std::string Login(const std::string& user, std::string* memberList = nullptr) {
        Send({{"CMD", "LOGIN"}, {"USER", user}});
        std::string reply = Block();
        if (memberList && reply.find("RES:OK\n") != std::string::npos) *memberList = Block();
        return reply;
    }
    std::string Join(const std::string& channel, const std::string& user) {
        Select(channel);
        std::string members;
        Login(user, &members);
        return members;
    }
    void Msg(const std::string& text) { Send({{"CMD", "MSG"}, {"DAT", text}}); }
    // LOGOFF marks the connection closing; it goes when data next arrives
    // in a later read (what came with the LOGOFF is discarded). The probe
    // would be answered if it were still dispatched.
    bool Logoff() {
        Send({{"CMD", "LOGOFF"}});
        const size_t before = m_pending.size();
        for (int i = 0; i < 50; ++i) {
            Send({{"CMD", "SRV"}, {"DAT", "lobby"}});
            if (Closed(100)) return m_pending.find("CMD:SRV", before) == std::string::npos;
        }
        return false;
    }

private:
    int m_fd = -1;
    std::string m_pending;
};

}  // namespace chattest

// Page templates: read whole, then the four placeholders in their order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/ChatSettings.h"
#include "platform/Ascii.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "web/HttpSocket.h"
#include "web/TemplateText.h"
#include "web/WebSettings.h"

namespace web {

std::string FormatKeyCode(const platform::GUID& g) {
    char buf[48];
    snprintf(buf, sizeof buf, "%X%X%X%X%X", static_cast<unsigned>(g.Data1),
             static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
             static_cast<unsigned>(g.Data4[0]), static_cast<unsigned>(g.Data4[5]));
    return buf;
}

std::string EscapeHtml(std::string_view text) {
    std::string out(text);
    platform::ReplaceAll(out, "&", "&amp;");
    platform::ReplaceAll(out, "<", "&lt;");
    platform::ReplaceAll(out, ">", "&gt;");
    platform::ReplaceAll(out, "\"", "&quot;");
    return out;
}

}  // namespace web

bool CHttpSocket::ReadTemplate(const std::string& path, std::string& text) {
    int fd = OpenForReading(path);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    return ReadTemplateFd(fd, st.st_size, text);
}

bool CHttpSocket::ReadTemplateFd(int fd, int64_t nSize, std::string& text, bool bBorrowed) {
    const size_t nBytes = nSize > 0 ? static_cast<size_t>(nSize) : 0;
    // A big page counts against the output bound from its read on, not
    // only once it is queued (SendPage gives back what it did not take).
    if (nBytes > kReservePageAbove && !SetReserved(nBytes)) {
        if (!bBorrowed) close(fd);
        return false;
    }
    text.resize(nBytes);
    size_t have = 0;
    // A file that shrank ends where it ends; a read error (a folder in
    // place of the page, a failing disk) means there is no page.
    const bool bReadError = !platform::ReadAllAt(fd, 0, text.data(), text.size(), have);
    if (!bBorrowed) close(fd);
    if (bReadError) {
        text.clear();
        return false;
    }
    text.resize(have);
    if (const void* nul = memchr(text.data(), 0, text.size()))
        text.resize(static_cast<const char*>(nul) - text.data());
    FillPlaceholders(text);
    if (Output().Held() && !SetReserved(text.size())) {  // filled in, it may be longer
        text.clear();
        return false;
    }
    return true;
}

// Read into a string of its own and then queued, a page of megabytes would
// be held twice for a moment, and the output bound would see it once. Read
// straight into the queue behind room for its head, it is held once; only
// a page with a placeholder in it is filled in a copy, which the bound sees.
void CHttpSocket::SendBigTemplate(int fd, size_t nBytes, bool bBorrowed) {
    constexpr size_t kHeadRoom = 1024;
    bool bRead = !IsClosingOrDropped() && SetReserved(nBytes + kHeadRoom);
    size_t len = 0;
    char* tail = nullptr;
    if (bRead) {
        tail = Queue().ReserveTail(kHeadRoom + nBytes);
        // A file that shrank ends where it ends; a read error (a failing
        // disk) means there is no page.
        bRead = platform::ReadAllAt(fd, 0, tail + kHeadRoom, nBytes, len);
    }
    if (!bBorrowed) close(fd);
    if (!bRead) {
        if (!IsClosingOrDropped()) {
            SetReserved(0);
            SendError(404);
        }
        return;
    }
    if (const void* nul = memchr(tail + kHeadRoom, 0, len))
        len = static_cast<size_t>(static_cast<const char*>(nul) - (tail + kHeadRoom));
    std::string_view page(tail + kHeadRoom, len);
    if (page.find("###") != std::string_view::npos) {
        // The copy, and the filling that builds it anew beside itself.
        if (!SetReserved(nBytes + kHeadRoom + 2 * len + kReservePageAbove)) return;
        std::string text(page);
        FillPlaceholders(text);
        // As a queued text, the page ends at a NUL the request put in.
        if (const void* nul = memchr(text.data(), 0, text.size()))
            text.resize(static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
        len = text.size();
        tail = Queue().ReserveTail(kHeadRoom + len);
        memcpy(tail + kHeadRoom, text.data(), len);
    }
    const std::string head = MakePageHead(200, len);
    // The head is shorter than its room: the page moves down to meet it.
    tail = Queue().ReserveTail(kHeadRoom + len);
    memmove(tail + head.size(), tail + kHeadRoom, len);
    memcpy(tail, head.data(), head.size());
    Queue().Commit(head.size() + len);
    SetReserved(0);
    OutputAdded();
}

void CHttpSocket::FillPlaceholders(std::string& text) {
    // The key is made even for a page that does not show it.
    platform::GUID guid;
    if (platform::CreateGuid(guid))
        platform::ReplaceAll(text, "###KEYCODE###", web::FormatKeyCode(guid));
    platform::ReplaceAll(text, "###SERVERNAME###", web::g_serverName.Get());
    if (text.find("###CHATPORT###") != std::string::npos)
        platform::ReplaceAll(text, "###CHATPORT###", std::to_string(chat::g_chatPort.Get()));
    // The request goes in last, so that placeholders a client writes into
    // its path are never replaced.
    if (text.find("###REQUEST###") != std::string::npos)
        platform::ReplaceAll(text, "###REQUEST###", web::EscapeHtml(m_request.m_strPath));
}

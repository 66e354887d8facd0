// Page templates: read whole, then the four placeholders in their order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/MorvalenDoc.h"
#include "platform/Guid.h"
#include "web/HttpSocket.h"
#include "web/TemplateText.h"

namespace web {

std::string FormatKeyCode(const platform::GUID& g) {
    char buf[48];
    snprintf(buf, sizeof buf, "%X%X%X%X%X", static_cast<unsigned>(g.Data1),
             static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
             static_cast<unsigned>(g.Data4[0]), static_cast<unsigned>(g.Data4[5]));
    return buf;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    size_t at = text.find(what);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + with.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

std::string EscapeHtml(std::string_view text) {
    std::string out(text);
    ReplaceAll(out, "&", "&amp;");
    ReplaceAll(out, "<", "&lt;");
    ReplaceAll(out, ">", "&gt;");
    ReplaceAll(out, "\"", "&quot;");
    return out;
}

}  // namespace web

bool CHttpSocket::ReadTemplate(const std::string& path, std::string& text) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    return ReadTemplateFd(fd, st.st_size, text);
}

bool CHttpSocket::ReadTemplateFd(int fd, int64_t nSize, std::string& text) {
    text.resize(nSize > 0 ? static_cast<size_t>(nSize) : 0);
    size_t have = 0;
    while (have < text.size()) {
        ssize_t n = read(fd, text.data() + have, text.size() - have);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the file shrank, or a read error: keep what was read
        }
    }
    close(fd);
    text.resize(have);
    if (const void* nul = memchr(text.data(), 0, text.size()))
        text.resize(static_cast<const char*>(nul) - text.data());
    FillPlaceholders(text);
    return true;
}

void CHttpSocket::FillPlaceholders(std::string& text) {
    // The key is made even for a page that does not show it.
    platform::GUID guid;
    if (platform::CreateGuid(guid))
        web::ReplaceAll(text, "###KEYCODE###", web::FormatKeyCode(guid));
    web::ReplaceAll(text, "###SERVERNAME###", m_pDoc->m_strServerName);
    if (text.find("###CHATPORT###") != std::string::npos)
        web::ReplaceAll(text, "###CHATPORT###", std::to_string(m_pDoc->m_nChatPort));
    // The request goes in last, so that placeholders a client writes into
    // its path are never replaced.
    if (text.find("###REQUEST###") != std::string::npos)
        web::ReplaceAll(text, "###REQUEST###", web::EscapeHtml(m_strPath));
}

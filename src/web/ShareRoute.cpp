// A file a member shared (chat/ShareStore.h), at /share/<id>/<name>: found
// by its id alone, sent whole with sendfile, typed from the allowlist the
// store chose when it arrived. Images are shown in place; everything else
// is a download under the name the member gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/ShareStore.h"
#include "platform/Files.h"
#include "web/HttpSocket.h"
#include "web/Routes.h"

namespace web {

namespace {

// RFC 6266: an ASCII name for old clients, the UTF-8 one percent-encoded.
std::string Disposition(const chat::CShareInfo& info) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string ascii, encoded;
    for (unsigned char c : info.strName) {
        bool bPlain = c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%' && c != ';';
        ascii += bPlain ? static_cast<char>(c) : '_';
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    std::string text = chat::IsInlineShareType(info.strType) ? "inline" : "attachment";
    text += "; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
    return text;
}

}  // namespace

CAnswer AnswerShare(const CHttpRequest& req, const CRouteCall&) {
    std::string_view rest = std::string_view(req.Path()).substr(7);
    std::string_view id = rest.substr(0, rest.find('/'));
    chat::CShareInfo info;
    if (!chat::ReadShare(id, info)) return CAnswer::Error(404);
    const std::string path = chat::g_shareDir.Get() + info.strId;
    int fd = platform::OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return CAnswer::Error(404);
    }
    CAnswer answer = CAnswer::Open(CAnswer::EKind::kFile, path, fd, st.st_size, false);
    answer.strText =
        "Content-Type: " + info.strType + "\r\nContent-Disposition: " + Disposition(info) + "\r\n";
    answer.guard = CAnswer::EGuard::kShared;
    return answer;
}

}  // namespace web

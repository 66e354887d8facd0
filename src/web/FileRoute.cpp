// Files and templates under the document root: the route that takes every
// request the others leave.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Ascii.h"
#include "platform/PathResolve.h"
#include "web/FileCache.h"
#include "web/HttpSocket.h"
#include "web/Routes.h"
#include "web/WebSettings.h"

namespace web {

const std::string* CRootCache::Resolve(const std::string& rootText) {
    if (m_strText.empty() || m_strText[0] != '/' || m_strText != rootText) {
        m_strText = rootText;
        m_bOk = platform::ResolveFullPath(m_strText, m_strRoot);
    }
    return m_bOk ? &m_strRoot : nullptr;
}

namespace {

// The chat page and the files it loads, as the sample pages ship them: our
// own answers, which carry the headers a browser needs.
CAnswer::EGuard GuardOf(const std::string& path) {
    if (path == "/chat.htm") return CAnswer::EGuard::kChatPage;
    for (const char* loaded : {"/chat.js", "/chat.css", "/favicon.svg", "/share.js", "/share.css"})
        if (path == loaded) return CAnswer::EGuard::kFramed;
    return CAnswer::EGuard::kNone;
}

}  // namespace

CAnswer AnswerFile(const CHttpRequest& req, const CRouteCall& call) {
    const std::string& webRoot = web::g_webRoot.Get();
    const std::string* root = call.router.RootCache().Resolve(webRoot);
    // Loop thread only: the joined path's buffer is kept, and the answer's
    // own path is sized once.
    static std::string s_joined;
    s_joined.assign(webRoot).append(req.Path());
    std::string full;
    full.reserve(s_joined.size());
    if (!root || !platform::ResolveFullPath(s_joined, full) ||
        full.compare(0, root->size(), *root) != 0)
        return CAnswer::Error(400);

    // One open and one fstat answer "exists", "directory" and the size; a
    // file answered lately costs one stat (see FileCache.h).
    struct stat st {};
    CFileCache& cache = CFileCache::Instance();
    int fd = cache.Find(full, st);
    bool bBorrowed = fd >= 0;
    if (bBorrowed) {
        // Found, and still the file that path names.
    } else if ((fd = CHttpSocket::OpenForReading(full)) >= 0) {
        if (fstat(fd, &st) != 0) {
            close(fd);
            fd = -1;
            st = {};
            if (stat(full.c_str(), &st) != 0) return CAnswer::Error(404);
        }
    } else if (errno == ENOENT || errno == ENOTDIR || stat(full.c_str(), &st) != 0) {
        return CAnswer::Error(404);
    }

    if (S_ISDIR(st.st_mode)) {
        if (fd >= 0 && !bBorrowed) close(fd);
        bool bAddSeparator = full.back() != '/';
        return CAnswer::Directory(std::move(full), bAddSeparator);
    }
    size_t dot = full.rfind('.');
    bool bTemplate = dot != std::string::npos &&
                     platform::EqualNoCase(std::string_view(full).substr(dot, 4), ".htm");
    // Small files and templates are read whole by their answer: their
    // descriptors are worth keeping. One that exists but cannot be opened
    // (fd -1) is reported by its answer.
    if (fd >= 0 && !bBorrowed &&
        st.st_size <= (bTemplate ? CHttpSocket::kCachedTemplateMax : CHttpSocket::kPieceSize))
        bBorrowed = cache.Add(full, fd, st);
    CAnswer answer = CAnswer::Open(bTemplate ? CAnswer::EKind::kTemplate : CAnswer::EKind::kFile,
                                   std::move(full), fd, st.st_size, bBorrowed);
    answer.guard = GuardOf(req.Path());
    return answer;
}

}  // namespace web

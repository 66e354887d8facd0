// The web service's routes: one table, matched once per request at its
// empty line, in order; the first row whose test the request passes
// answers it, and the last row (files and templates under the root) takes
// every request the others leave. A row's handler lives in its own unit
// and gives back what to send; the connection sends it.
//
// A new route is a row in Routes.cpp and a handler unit (CMakeLists.txt).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

class CHttpSocket;

namespace web {

class CHttpRequest;
class CRouter;

// What a handler gives back. The connection turns it into one status head
// (and so one access-log line) and its body.
struct CAnswer {
    // The headers a browser needs, on the answers of the chat page, what it
    // loads and the door (every answer with [WebSrv] SecurityHeaders=1).
    enum class EGuard {
        kNone,
        kFramed,    // nosniff, framed by this site only
        kChatPage,  // and scripts from this site only
        kShared,    // nosniff, nothing runs: a file a member shared
    };
    enum class EKind {
        kPending,      // nothing yet: the answer comes later (the room log archive)
        kHandedOver,   // the connection is no web request any more (the door)
        kError,        // the error page of nCode
        kUnavailable,  // the bare 503 head
        kHead,         // nCode's head with strText's header lines, no body
        kPage,         // a generated page: nCode, body strText
        kFile,         // strPath, open as fd (or -1: open it again) of nSize bytes;
                       // strText: its type's header lines (empty: by its name)
        kTemplate,     // as kFile, answered as a template page
        kDirectory,    // strPath's index page; bAddSeparator: named without its '/'
    };
    EKind kind = EKind::kPending;
    int nCode = 0;
    std::string strPath;
    std::string strText;
    int fd = -1;
    int64_t nSize = 0;
    bool bBorrowed = false;  // fd belongs to the file cache: read, never closed
    bool bAddSeparator = false;
    EGuard guard = EGuard::kNone;

    static CAnswer Of(EKind kind) {
        CAnswer a;
        a.kind = kind;
        return a;
    }
    static CAnswer Error(int nCode) {
        CAnswer a = Of(EKind::kError);
        a.nCode = nCode;
        return a;
    }
    static CAnswer Head(int nCode, std::string headers) {
        CAnswer a = Of(EKind::kHead);
        a.nCode = nCode;
        a.strText = std::move(headers);
        return a;
    }
    static CAnswer Page(int nCode, std::string page) {
        CAnswer a = Of(EKind::kPage);
        a.nCode = nCode;
        a.strText = std::move(page);
        return a;
    }
    // kFile or kTemplate.
    static CAnswer Open(EKind kind, std::string path, int fd, int64_t nSize, bool bBorrowed) {
        CAnswer a = Of(kind);
        a.strPath = std::move(path);
        a.fd = fd;
        a.nSize = nSize;
        a.bBorrowed = bBorrowed;
        return a;
    }
    static CAnswer Directory(std::string path, bool bAddSeparator) {
        CAnswer a = Of(EKind::kDirectory);
        a.strPath = std::move(path);
        a.bAddSeparator = bAddSeparator;
        return a;
    }
};

// What a handler is given beside the request: what it may do with the
// exchange (wait for an archive, hand the connection to the door) goes
// through exchange.
struct CRouteCall {
    CHttpSocket& exchange;
    CRouter& router;
    std::string_view unread;  // the bytes after the head: an upgrade's first frames
};

// One row of the table.
struct CRoute {
    const char* szName;
    // Answered while the connection still reads: an upgrade goes on reading
    // as another protocol. Every other answer begins with the receive
    // shutdown and the answer's send deadline.
    bool bBeforeShutdown;
    bool (*Matches)(const CHttpRequest& req);
    CAnswer (*Answer)(const CHttpRequest& req, const CRouteCall& call);
};

// The document root resolved once per root text: an absolute root resolves
// lexically, without the working folder, so its result holds until the
// text changes (a relative one is resolved at every request).
class CRootCache {
public:
    // The resolved root, or null when rootText cannot be resolved.
    const std::string* Resolve(const std::string& rootText);

private:
    std::string m_strText;
    std::string m_strRoot;
    bool m_bOk = false;
};

// The table and what its rows keep between requests. The web service owns
// one; its connections route through it.
class CRouter {
public:
    // The row that answers req.
    static const CRoute& Match(const CHttpRequest& req);
    CRootCache& RootCache() { return m_rootCache; }

private:
    CRootCache m_rootCache;  // the files route's
};

// The handlers, one unit each.
CAnswer AnswerDoor(const CHttpRequest& req, const CRouteCall& call);     // ChatDoor.cpp
CAnswer AnswerRoomLog(const CHttpRequest& req, const CRouteCall& call);  // RoomLog.cpp
CAnswer AnswerFile(const CHttpRequest& req, const CRouteCall& call);     // FileRoute.cpp
CAnswer AnswerShare(const CHttpRequest& req, const CRouteCall& call);    // ShareRoute.cpp

}  // namespace web

// The answers: status heads, content headers, files streamed in pieces,
// template pages, directory redirects, error pages, and the access-log line
// that every status head writes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/Ascii.h"
#include "platform/MimeTypes.h"
#include "platform/PathResolve.h"
#include "web/AccessLog.h"
#include "web/HttpSocket.h"
#include "web/WebSettings.h"

namespace {

const char* StatusText(int nCode) {
    switch (nCode) {
        case 200:
            return "200 OK";
        case 301:
            return "301 Move Temorarily";
        case 400:
            return "400 Bad Request";
        case 403:
            return "403 Forbidden";
        case 404:
            return "404 Not Found";
        case 426:
            return "426 Upgrade Required";  // the WebSocket door only
        case 503:
            return "503 Service Unavailable";
        default:
            return nullptr;
    }
}

// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the locale, made once per
// second.
std::string_view HttpDate() {
    static time_t s_last = -1;
    static char s_text[40];
    static size_t s_len = 0;
    time_t now = time(nullptr);
    if (now != s_last) {
        static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        tm t{};
        gmtime_r(&now, &t);
        int n = snprintf(s_text, sizeof s_text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                         kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900,
                         t.tm_hour, t.tm_min, t.tm_sec);
        s_len = n > 0 ? static_cast<size_t>(n) : 0;
        s_last = now;
    }
    return {s_text, s_len};
}

// The access log's "%m/%d %H:%M:%S" in local time, made once per second.
std::string_view LogTime() {
    static time_t s_last = -1;
    static char s_text[32];
    static size_t s_len = 0;
    time_t now = time(nullptr);
    if (now != s_last) {
        tm t{};
        localtime_r(&now, &t);
        s_len = strftime(s_text, sizeof s_text, "%m/%d %H:%M:%S", &t);
        s_last = now;
    }
    return {s_text, s_len};
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

void CHttpSocket::WriteAccessLog(int nCode) {
    if (!IsAccessLogOpen()) return;
    std::string line;
    line.reserve(64 + PeerAddr().size() + PeerName().size() + m_request.m_strPath.size() +
                 m_request.m_strQuery.size());
    line += std::to_string(nCode);
    line += ',';
    // What a peer chose (the path, the query, a looked-up name) is escaped:
    // one request is one line of six fields whatever it asks for.
    platform::AppendLogText(line, PeerAddr(), ",");
    line += '(';
    platform::AppendLogText(line, PeerName(), ",");
    line += "),";
    line += LogTime();
    line += ',';
    platform::AppendLogText(line, m_request.m_strPath, ",");
    line += ',';
    platform::AppendLogText(line, m_request.m_strQuery, ",");
    line += "\r\n";
    AppendAccessLog(line);
}

std::string_view CHttpSocket::GuardHeaders(web::CAnswer::EGuard guard) {
    using EGuard = web::CAnswer::EGuard;
    // The chat page's own code is chat.js alone: no inline script, no
    // handler attributes, no eval.
    static constexpr std::string_view kChatPage =
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: frame-ancestors 'self'; script-src 'self'; object-src 'none'; "
        "base-uri 'self'\r\n";
    static constexpr std::string_view kFramed =
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: frame-ancestors 'self'\r\n";
    // A member's file: whatever it holds, it runs nothing in our origin.
    static constexpr std::string_view kShared =
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: default-src 'none'; frame-ancestors 'self'; sandbox\r\n";
    if (guard == EGuard::kChatPage) return kChatPage;
    if (guard == EGuard::kShared) return kShared;
    if (guard == EGuard::kFramed || web::g_securityHeaders.Get() > 0) return kFramed;
    return {};
}

std::string CHttpSocket::MakeStatusHead(int nCode) {
    std::string text;
    text.reserve(320 + web::g_serverName.Get().size());  // the headers that follow too
    text += "HTTP/1.0 ";
    if (const char* status = StatusText(nCode))
        text += status;
    else
        text += std::to_string(nCode);
    text += "\r\n";
    AppendHeader(text, "Date", HttpDate());
    AppendHeader(text, "Server", web::g_serverName.Get());
    AppendHeader(text, "Connection", "close");
    text += GuardHeaders(m_eGuard);
    WriteAccessLog(nCode);
    return text;
}

void CHttpSocket::AppendHeader(std::string& text, std::string_view name, std::string_view value) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
}

void CHttpSocket::AppendHeaderNumber(std::string& text, std::string_view name, int64_t nValue) {
    AppendHeader(text, name, std::to_string(nValue));
}

void CHttpSocket::AppendContentType(std::string& text, std::string_view path) {
    size_t dot = path.rfind('.');
    const std::string_view type = dot == std::string_view::npos
                                      ? std::string_view()
                                      : platform::CMimeTypes::System().Find(path.substr(dot));
    // The two header names differ in case, and each goes out as written.
    if (!type.empty())
        AppendHeader(text, "Content-type", type);
    else
        AppendHeader(text, "Content-Type", "application/octet-stream");
}

void CHttpSocket::SendFile(const std::string& path, bool bDeleteOnClose) {
    int fd = OpenForReading(path);
    // Delete-on-close: the name goes now, the open descriptor stays readable.
    if (fd >= 0 && bDeleteOnClose) unlink(path.c_str());
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        SendError(503);
        return;
    }
    SendOpenFile(path, fd, st.st_size);
}

void CHttpSocket::SendOpenFile(const std::string& path, int fd, int64_t nSize, bool bBorrowed,
                               std::string_view typeHeaders) {
    m_hFile = fd;
    m_bFileBorrowed = bBorrowed;
    m_nFileSize = nSize;
    m_nFileRead = 0;
    if (nSize > kPieceSize) SetCork(true);
    std::string head = MakeStatusHead(200);
    if (typeHeaders.empty())
        AppendContentType(head, path);
    else
        head += typeHeaders;
    AppendHeaderNumber(head, "Content-length", nSize);
    head += "\r\n";
    StartFile(head);
}

void CHttpSocket::StartFile(std::string& head) {
    // The first piece goes right behind the head, so that the two leave in
    // one send; the piece itself is still at most kPieceSize bytes. The
    // buffer grows once, before anything is in it, so nothing is moved. A
    // file shorter than a piece is asked for one byte more than its size:
    // getting that byte means the file grew, and the pieces go on.
    size_t want = static_cast<size_t>(std::min<int64_t>(kPieceSize, m_nFileSize + 1));
    Queue().ReserveTail(head.size() + want);
    SendText(head);
    ReadPiece(want);
    if (m_hFile >= 0 && m_bFileBorrowed) {
        // The answer goes on past this call (the file is longer than a piece,
        // or grew): it reads from a descriptor of its own. Every read names
        // its offset, so the two share nothing.
        m_hFile = fcntl(m_hFile, F_DUPFD_CLOEXEC, 0);
        m_bFileBorrowed = false;
    }
}

void CHttpSocket::CloseFile() {
    if (m_hFile >= 0 && !m_bFileBorrowed) close(m_hFile);
    m_hFile = -1;
    m_bFileBorrowed = false;
}

bool CHttpSocket::ReadPiece(size_t want) {
    // Dropped by the output bound while queuing the head, the buffer went
    // back: the tail is made anew.
    char* dst = Queue().ReserveTail(want);
    ssize_t n;
    do {
        n = pread(m_hFile, dst, want, m_nFileRead);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        Queue().Commit(static_cast<size_t>(n));
        m_nFileRead += n;
        // A short read that completes the announced size has found the end;
        // asking again would only read nothing.
        if (static_cast<size_t>(n) == want || m_nFileRead < m_nFileSize) return true;
    }
    // End of file, or a read error taken as the end.
    CloseFile();
    return n > 0;
}

int CHttpSocket::OnSendEmpty() {
    if (m_hFile >= 0) {
        // The first piece left with the head; the others go from the file to
        // the socket in pieces of the same size without a copy through our
        // memory. The bytes on the wire are the same.
        PieceResult piece = SendFilePiece();
        if (piece == PieceResult::More) return SEND_MORE;
        if (piece == PieceResult::SocketFailed) return SEND_FINISHED;
    }
    if (m_bCorked) SetCork(false);
    return SEND_FINISHED;
}

CHttpSocket::PieceResult CHttpSocket::SendFilePiece() {
    // Up to the announced end the kernel may take as much as the socket
    // holds in one call; past it (a file that grew) the pieces are the rule's
    // own size again, and a short one ends the answer. Either way the answer
    // ends where the file ends, so the bytes sent are the same.
    size_t count = kPieceSize;
    if (m_nFileRead < m_nFileSize)
        count = static_cast<size_t>(std::min<int64_t>(m_nFileSize - m_nFileRead, kMaxSendfile));
    ssize_t n = Conn().SendFile(m_hFile, m_nFileRead, count);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        NoteWriteBlocked();
        return PieceResult::More;
    }
    if (n < 0 && errno != EINVAL && errno != ENOSYS) {
        // The socket failed: the answer cannot go on.
        CloseFile();
        return PieceResult::SocketFailed;
    }
    if (n < 0) {
        // A file that cannot be sent this way is read piece by piece instead.
        return ReadPiece(kPieceSize) ? PieceResult::More : PieceResult::Done;
    }
    m_nFileRead += n;
    if (n > 0) Queue().NoteTaken();
    if (static_cast<size_t>(n) == count || (n > 0 && m_nFileRead < m_nFileSize)) {
        // One piece per loop pass, even while the socket takes more: the
        // other answers get theirs in between, so their readers drain in
        // parallel instead of waiting while one socket is filled (and the
        // ACKs that free room are handled where they arrive). Readiness is
        // level-triggered: a writable socket comes back in the next pass.
        NoteWriteBlocked();
        return PieceResult::More;
    }
    // End of file (or a read error, taken as the end).
    CloseFile();
    return PieceResult::Done;
}

void CHttpSocket::SetCork(bool bOn) { m_bCorked = Conn().SetCork(bOn); }

void CHttpSocket::SendTemplate(const std::string& path) {
    std::string page;
    if (!ReadTemplate(path, page)) {
        if (!IsClosingOrDropped()) SendError(404);
        return;
    }
    SendPage(200, page);
}

void CHttpSocket::SendOpenTemplate(int fd, int64_t nSize, bool bBorrowed) {
    if (nSize > static_cast<int64_t>(kReservePageAbove)) {
        SendBigTemplate(fd, static_cast<size_t>(nSize), bBorrowed);
        return;
    }
    std::string page;
    if (!ReadTemplateFd(fd, nSize, page, bBorrowed)) {
        if (!IsClosingOrDropped()) SendError(404);
        return;
    }
    SendPage(200, page);
}

void CHttpSocket::SendDirectory(const std::string& path) { SendDirectoryAnswer(path, false); }

void CHttpSocket::SendDirectoryAnswer(const std::string& path, bool bAddSeparator) {
    std::string dir = path;
    std::string location = m_request.m_strPath;
    if (bAddSeparator) {
        // "/sub" names the folder, not "subindex.htm" beside it: look inside
        // and send the client straight to the index page in it.
        dir += '/';
        location += '/';
    }
    std::string name = "index.htm";
    if (!Exists(dir + name)) {
        name += 'l';
        if (!Exists(dir + name)) {
            SendError(403);
            return;
        }
    }
    std::string head = MakeStatusHead(301);
    AppendHeader(head, "Location", location + name);
    head += "\r\n";
    SendText(head);
}

void CHttpSocket::SendError(int nCode) {
    std::string path = web::g_systemDir.Get() + std::to_string(nCode) + ".htm";
    std::string page;
    if (path.size() <= platform::kMaxFullPath && ReadTemplate(path, page)) {
        SendPage(nCode, page);
        return;
    }
    std::string head = MakeStatusHead(503);
    head += "\r\n";
    SendText(head);
}

std::string CHttpSocket::MakePageHead(int nCode, size_t nLength) {
    std::string text = MakeStatusHead(nCode);
    AppendHeader(text, "Content-type", "text/html");
    AppendHeaderNumber(text, "Content-length", static_cast<int64_t>(nLength));
    text += "\r\n";
    return text;
}

void CHttpSocket::SendPage(int nCode, std::string& page) {
    SendText(MakePageHead(nCode, page.size()));
    // Queued on its own: a page of megabytes is not copied once more on
    // its way (the bytes on the wire are the same).
    SendText(page);
    if (Output().Held()) SetReserved(0);
}

void CHttpSocket::SendUnavailable() {
    ArmSendTimeout();
    std::string head = MakeStatusHead(503);
    head += "\r\n";
    SendText(head);
}

void CHttpSocket::Send(web::CAnswer& answer) {
    using EKind = web::CAnswer::EKind;
    m_eGuard = answer.guard;
    switch (answer.kind) {
        case EKind::kPending:
        case EKind::kHandedOver:
            return;
        case EKind::kError:
            SendError(answer.nCode);
            return;
        case EKind::kUnavailable:
            SendUnavailable();
            return;
        case EKind::kHead: {
            std::string head = MakeStatusHead(answer.nCode);
            head += answer.strText;
            head += "\r\n";
            SendText(head);
            return;
        }
        case EKind::kPage:
            SendPage(answer.nCode, answer.strText);
            return;
        case EKind::kFile:
            if (answer.fd < 0)
                SendFile(answer.strPath, false);
            else
                SendOpenFile(answer.strPath, answer.fd, answer.nSize, answer.bBorrowed,
                             answer.strText);
            return;
        case EKind::kTemplate:
            if (answer.fd < 0)
                SendTemplate(answer.strPath);
            else
                SendOpenTemplate(answer.fd, answer.nSize, answer.bBorrowed);
            return;
        case EKind::kDirectory:
            SendDirectoryAnswer(answer.strPath, answer.bAddSeparator);
            return;
    }
}

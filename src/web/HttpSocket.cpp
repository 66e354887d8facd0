// Request reading and routing.
#include "web/HttpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/Forwarded.h"
#include "net/Limits.h"
#include "platform/Ascii.h"
#include "platform/Files.h"
#include "platform/PathResolve.h"
#include "web/FileCache.h"

namespace {

using platform::EqualNoCase;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string CHttpSocket::PercentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            int hi = HexValue(in[i + 1]);
            int lo = HexValue(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        out += c;
    }
    return out;
}

int CHttpSocket::OpenForReading(const std::string& path) {
    int fd = platform::OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The accept may have taken the last descriptor under a flood; the
    // answer takes room from idle connections as the accept did. Routing
    // runs after the receive shutdown, so this one is never among them.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && platform::ReclaimDescriptors() > 0)
        fd = platform::OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return fd;
}

CHttpSocket::CHttpSocket(IWebHost* pDoc) : CLineSocket(pDoc) {
    // A finished answer must not be destroyed by a reset when the client's
    // request carried input that was never read.
    SetLingerOnClose(true);
    if (int secs = Limits().nHeadTimeout) m_deadline.ArmAfter(std::chrono::seconds(secs));
}

CHttpSocket::~CHttpSocket() {
    DiscardArchive();
    CloseFile();
}

void CHttpSocket::OnHeaderLine() {
    if (!m_bRequestLine) {
        ParseRequestLine();
    } else if (size_t colon = m_strLine.find(':'); colon != std::string::npos) {
        std::string name = m_strLine.substr(0, colon);
        platform::LowerAscii(name);
        size_t v = colon + 1;
        while (v < m_strLine.size() && IsWhite(m_strLine[v])) ++v;
        if (!StoreEntry(m_header, std::move(name), m_strLine.substr(v))) return;
    }
    m_strLine.clear();
}

void CHttpSocket::ParseRequestLine() {
    const std::string& line = m_strLine;
    size_t space = line.find(' ');
    if (space == std::string::npos ||
        !EqualNoCase(std::string_view(line).substr(0, space), "GET")) {
        SendError(400);
        CloseAfterSend();
        return;
    }
    size_t begin = space + 1;
    while (begin < line.size() && IsWhite(line[begin])) ++begin;
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) {
        end = line.size();
        while (end > begin && IsWhite(line[end - 1])) --end;
    }
    std::string_view target = std::string_view(line).substr(begin, end - begin);

    size_t question = target.find('?');
    if (question != std::string_view::npos) {
        m_strQuery = target.substr(question + 1);
        m_strPath = target.substr(0, question);
        ParseQuery();
    } else {
        m_strPath = target;
    }
    DecodePath();
    platform::ReplaceAll(m_strPath, "../", "");
    platform::ReplaceAll(m_strPath, "..\\", "");
    m_bRequestLine = true;
}

void CHttpSocket::DecodePath() {
    std::string out = PercentDecode(m_strPath);
    // A zero byte ends the path, decoded or raw: the file system would
    // see only the bytes before it, while the routing tests saw them all.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    m_strPath.swap(out);
}

void CHttpSocket::ParseQuery() {
    std::string_view rest(m_strQuery);
    for (;;) {
        size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        platform::LowerAscii(name);
        std::string value =
            eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        if (!StoreEntry(m_mapParams, std::move(name), std::move(value))) return;
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
}

void CHttpSocket::OnBlockEnd() {
    if (IsReceiveShut() || m_bAwaitingName) return;  // routing runs once
    if (TakeForwardedClient()) return;              // RouteRequest follows its name
    RouteRequest(UnreadInput());
}

void CHttpSocket::RouteRequest(std::string_view unread) {
    // Before the shutdown: an upgraded connection goes on reading.
    if (OpenChatDoor(unread)) return;
    ShutDownReceive();
    ArmSendTimeout();
    Route();
}

bool CHttpSocket::TakeForwardedClient() {
    if (!net::IsTrustedProxy(m_strPeerAddr)) return false;
    m_bFromProxy = true;
    auto it = m_header.find("x-forwarded-for");
    if (it == m_header.end()) return false;
    std::string client = net::ForwardedClient(it->second);
    if (client.empty()) return false;
    m_strPeerAddr = client;
    m_strPeerName = client;
    in_addr addr{};
    if (!m_pDoc || !m_pDoc->IsHostNameLookupOn() || inet_pton(AF_INET, client.c_str(), &addr) != 1)
        return false;  // an IPv6 client goes by its address
    std::string name;
    if (m_forwardedName.Start(addr, name, [this](const std::string& n) { OnForwardedName(n); })) {
        if (!name.empty()) m_strPeerName = name;
        return false;
    }
    // The line loop clears the head and drops the rest once this returns:
    // both wait here, with the input held, for the name.
    m_bAwaitingName = true;
    m_heldHeader.swap(m_header);
    m_strHeldInput.assign(UnreadInput());
    HoldInput(true);
    return true;
}

void CHttpSocket::OnForwardedName(const std::string& name) {
    if (!name.empty()) m_strPeerName = name;
    m_bAwaitingName = false;
    m_header.swap(m_heldHeader);
    m_heldHeader.clear();
    std::string unread;
    unread.swap(m_strHeldInput);
    // A door goes on reading; every other answer shuts the receiving side.
    HoldInput(false);
    RouteRequest(unread);
}

void CHttpSocket::Route() {
    if (m_strPath.find("MorvalenLog.zip") != std::string::npos) {
        SendRoomLog();
        return;
    }
    // An absolute root resolves lexically, without the working folder, so
    // it is resolved once per root text.
    static std::string s_rootText, s_root;
    static bool s_bRootOk = false;
    const std::string& webRoot = Doc()->GetWebRoot();
    if (s_rootText.empty() || s_rootText[0] != '/' || s_rootText != webRoot) {
        s_rootText = webRoot;
        s_bRootOk = platform::ResolveFullPath(s_rootText, s_root);
    }
    const std::string& root = s_root;
    std::string full;
    if (!s_bRootOk ||
        !platform::ResolveFullPath(webRoot + m_strPath, full) ||
        full.compare(0, root.size(), root) != 0) {
        SendError(400);
        return;
    }

    // One open and one fstat answer "exists", "directory" and the size; a
    // file answered lately costs one stat (see FileCache.h).
    struct stat st {};
    web::CFileCache& cache = web::CFileCache::Instance();
    int fd = cache.Find(full, st);
    bool bBorrowed = fd >= 0;
    if (bBorrowed) {
        // Found, and still the file that path names.
    } else if ((fd = OpenForReading(full)) >= 0) {
        if (fstat(fd, &st) != 0) {
            close(fd);
            fd = -1;
            st = {};
            if (stat(full.c_str(), &st) != 0) {
                SendError(404);
                return;
            }
        }
    } else if (errno == ENOENT || errno == ENOTDIR || stat(full.c_str(), &st) != 0) {
        SendError(404);
        return;
    }

    if (S_ISDIR(st.st_mode)) {
        if (fd >= 0 && !bBorrowed) close(fd);
        SendDirectoryAnswer(full, full.back() != '/');
        return;
    }
    size_t dot = full.rfind('.');
    bool bTemplate =
        dot != std::string::npos && EqualNoCase(std::string_view(full).substr(dot, 4), ".htm");
    if (fd < 0) {
        // Exists but cannot be opened: the answers report that themselves.
        if (bTemplate)
            SendTemplate(full);
        else
            SendFile(full, false);
        return;
    }
    // Small files and templates are read whole by their answer: their
    // descriptors are worth keeping.
    if (!bBorrowed && st.st_size <= (bTemplate ? kCachedTemplateMax : kPieceSize))
        bBorrowed = cache.Add(full, fd, st);
    if (bTemplate)
        SendOpenTemplate(fd, st.st_size, bBorrowed);
    else
        SendOpenFile(full, fd, st.st_size, bBorrowed);
}

/*
 * Renders the server's counters and live state as text metrics and serves them, with a health
 * check, over a small HTTP listener. The listener accepts connections on the event loop and gives
 * each watched one a client object, which collects a request head, has the listener build the
 * whole answer, sends it and is dropped. Answers read the document at the moment of the request,
 * so nothing is cached between scrapes. Listener and clients share the event loop and a map keyed
 * by descriptor; since descriptor numbers are reused, a running id tells connections apart. Open
 * must succeed before connections arrive, and Close ends them all.
 */
#include "core/Metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/Channel.h"
#include "chat/ChatSocket.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "platform/AsyncSocket.h"
#include "platform/CodePage.h"
#include "platform/Counters.h"
#include "platform/Files.h"
#include "platform/NameLookup.h"

namespace {

// A label value: backslash, quote and line feed escaped; channel names are
// Shift_JIS, labels UTF-8.
std::string Label(const std::string& utf8) {
    // Escaping adds a backslash before a quote or backslash, then the character itself, so a"b
    // becomes a\"b. A line feed is replaced by the two characters \n, since a real one would end
    // the sample line.
    std::string out;
    for (char c : utf8) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Writes one metric family: the constructor emits the HELP and TYPE lines, Sample the values under
// them. The samples must follow before another family is constructed on the same string, which is
// why the caller gives each family its own block or statement.
class CFamily {
public:
    CFamily(std::string& out, const char* name, const char* type, const char* help)
        : m_out(out), m_name(name) {
        m_out +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Sample(3, "state=\"open\"") on family x gives the line x{state="open"} 3; with empty labels
    // the braces are left out. Labels are inserted as they are, so the caller escapes the values.
    void Sample(unsigned long long value, const std::string& labels = "") {
        m_out += m_name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) +
                 "\n";
    }

private:
    std::string& m_out;
    std::string m_name;
};

// The second field of statm counts resident pages, so it is multiplied by the page size: 2500
// pages of 4096 bytes give 10240000. An unreadable or malformed file yields 0 and the rest of the
// scrape goes on.
unsigned long long ResidentBytes() {
    std::string statm;
    if (!platform::ReadWholeFile("/proc/self/statm", statm)) return 0;
    unsigned long long size = 0, resident = 0;
    if (sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Relaxed order suffices because each counter is reported by itself; values read in one scrape are
// not a consistent snapshot of one another.
uint64_t Load(const std::atomic<uint64_t>& n) { return n.load(std::memory_order_relaxed); }

}  // namespace

std::string RenderMetrics(const CMorvalenDoc& doc) {
    std::string out;
    {
        CFamily f(out, "morvalen_service_listening", "gauge",
                  "1 while the service listens, 0 while it is stopped.");
        f.Sample(doc.IsWebRunning(), "service=\"web\"");
        f.Sample(doc.IsChatRunning(), "service=\"chat\"");
    }
    {
        size_t nWeb = 0, nMembers = 0, nOthers = 0;
        // Null entries in the web service's list are skipped; the comparison adds 1 or 0.
        for (CConnection* p : doc.WebService()->Connections()) nWeb += p != nullptr;
        for (CConnection* p : doc.ChatService()->Connections())
            (CChatSocket::Of(p)->IsLoggedIn() ? nMembers : nOthers) += 1;
        CFamily f(out, "morvalen_connections", "gauge",
                  "Open connections by service and state (chat: logged-in member or not yet).");
        f.Sample(nWeb, "service=\"web\",state=\"open\"");
        f.Sample(nMembers, "service=\"chat\",state=\"member\"");
        f.Sample(nOthers, "service=\"chat\",state=\"joining\"");
    }
    {
        CFamily f(out, "morvalen_channel_members", "gauge", "Logged-in members by channel.");
        for (const CChannel& c : doc.ChatService()->Channels()) {
            unsigned long long n = 0;
            // The channel's list can hold sockets that are not logged in, so its size is not the
            // figure wanted. A channel without logged-in members still gets a sample, with value
            // 0.
            for (const CChatSocket* p : c.Members()) n += p->IsLoggedIn() ? 1 : 0;
            // Converted before escaping: in Shift_JIS the second byte of a character can equal a
            // backslash, and escaping the raw bytes would split such characters.
            f.Sample(n, "channel=\"" + Label(Cp932ToUtf8Refs(c.Name())) + "\"");
        }
    }
    platform::CServerCounters& counters = platform::Counters();
    // The temporary family lives until the end of the statement, so its heading and its single
    // sample are written together.
    CFamily(out, "morvalen_messages_delivered_total", "counter",
            "Chat messages handed to members (one per receiving member).")
        .Sample(Load(counters.nMessages));
    CFamily(out, "morvalen_sent_bytes_total", "counter", "Bytes sent to peers by both services.")
        .Sample(Load(counters.nBytesSent));
    {
        // The index serves both this table and nRefusals, so the names must stand in the order of
        // ERefusal. The assertion below checks the count, not the order.
        static const char* const kCauses[] = {"per_address", "input_limit",    "output_limit",
                                              "origin",      "guess_throttle", "cross_protocol"};
        static_assert(std::size(kCauses) == static_cast<size_t>(platform::ERefusal::kCount));
        CFamily f(out, "morvalen_refusals_total", "counter",
                  "Connections, requests and logins refused or cut, by cause.");
        for (size_t i = 0; i < std::size(kCauses); ++i)
            f.Sample(Load(counters.nRefusals[i]), std::string("cause=\"") + kCauses[i] + "\"");
    }
    CFamily(out, "morvalen_room_log_builds_total", "counter",
            "Chat-log archives started for a download.")
        .Sample(Load(counters.nRoomLogBuilds));
    CFamily(out, "morvalen_name_lookups_in_flight", "gauge",
            "Peer addresses whose host name is being looked up.")
        .Sample(platform::NameLookupsInFlight());
    CFamily(out, "morvalen_resident_memory_bytes", "gauge", "Resident memory of the process.")
        .Sample(ResidentBytes());
    CFamily(out, "morvalen_uptime_seconds", "gauge", "Seconds since the server started.")
        .Sample(static_cast<unsigned long long>(doc.GetUptimeSeconds()));
    return out;
}

// A service counts against health only when it is wanted but not running; one stopped on purpose
// does not. The reasons gather in why, one line per service, and an empty why is the healthy
// result.
bool IsHealthy(const CMorvalenDoc& doc, std::string& why) {
    why.clear();
    if (doc.IsWebWanted() && !doc.IsWebRunning()) why += "web service stopped\n";
    if (doc.IsChatWanted() && !doc.IsChatRunning()) why += "chat service stopped\n";
    return why.empty();
}

// One scraper's connection: its request head, then the answer going out.
class CMetricsListener::CClient : public platform::IEventHandler {
public:
    CClient(CMetricsListener& owner, int fd, uint64_t nId) : m_nId(nId), m_owner(owner), m_fd(fd) {}
    ~CClient() override { Shut(); }
    // Closed at once, so that its number, taken again by the next accept,
    // is never closed twice.
    void Shut() {
        // Drop calls this and the destructor calls it again; the -1 set below makes the second
        // call do nothing.
        if (m_fd < 0) return;
        platform::CEventLoop::Instance().Forget(m_fd);
        close(m_fd);
        m_fd = -1;
    }
    // Lets the timeout recognise its own connection after the descriptor number has passed to a
    // later one.
    const uint64_t m_nId;
    // Works in two phases told apart by m_strOut: empty means the head is still being read, filled
    // means the answer is going out. Answer always returns at least a status line, so the switch
    // happens once. After Drop the handler returns without touching its members.
    void OnEvents(uint32_t events) override {
        if (m_strOut.empty()) {
            char buf[1024];
            for (;;) {
                ssize_t n = recv(m_fd, buf, sizeof buf, 0);
                if (n > 0) {
                    m_strIn.append(buf, static_cast<size_t>(n));
                    // Bounds what a peer can make the server hold; checked after the append, so
                    // the buffer passes the limit by at most one read.
                    if (m_strIn.size() > kMaxRequest) return m_owner.Drop(m_fd);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // The peer's end (or an error) before a whole head: only a
                // complete head is answered.
                if (m_strIn.find("\n\r\n") == std::string::npos &&
                    m_strIn.find("\n\n") == std::string::npos)
                    return m_owner.Drop(m_fd);
                break;
            }
            // The search covers all input so far, so an end of head split over two reads is found.
            // The first pattern also matches within \r\n\r\n; the second accepts bare line feeds.
            if (m_strIn.find("\n\r\n") == std::string::npos &&
                m_strIn.find("\n\n") == std::string::npos) {
                if (events & (platform::EV_ERROR | platform::EV_RDHUP)) return m_owner.Drop(m_fd);
                return;
            }
            m_strOut = m_owner.Answer(m_strIn);
            shutdown(m_fd, SHUT_RD);
            // From here only writability matters. Control falls through to the send loop at once,
            // so a short answer need not wait for another event.
            platform::CEventLoop::Instance().Modify(m_fd, platform::EV_WRITE);
        }
        while (m_nSent < m_strOut.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE, which would by default end the process.
            ssize_t n =
                send(m_fd, m_strOut.data() + m_nSent, m_strOut.size() - m_nSent, MSG_NOSIGNAL);
            if (n > 0) {
                m_nSent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The socket's buffer is full: m_nSent keeps the position and the next write event
            // resumes there.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;
        }
        m_owner.Drop(m_fd);
    }

private:
    CMetricsListener& m_owner;
    int m_fd;
    std::string m_strIn, m_strOut;
    size_t m_nSent = 0;
};

bool CMetricsListener::Open(const std::string& address, std::string& why) {
    const size_t colon = address.rfind(':');
    in_addr host{};
    char* end = nullptr;
    const long port =
        colon == std::string::npos ? 0 : strtol(address.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || !end || *end || port <= 0 || port > 65535 ||
        !platform::ParseListenAddress(address.substr(0, colon), host)) {
        why = "[General] Metrics=" + address + " is no ADDRESS:PORT (for instance 127.0.0.1:9464)";
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = host;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        !platform::CEventLoop::Instance().Watch(fd, platform::EV_READ, this)) {
        // The message is built before close, which could overwrite errno.
        why = "the metrics listener cannot listen on " + address + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

CMetricsListener::CMetricsListener(const CMorvalenDoc& doc) : m_doc(doc) {}
CMetricsListener::~CMetricsListener() { Close(); }

// Clients are destroyed here immediately, not at the pass's end as in Drop, so this must not be
// called from within a client's handler. A repeated call finds m_fd at -1 and returns.
void CMetricsListener::Close() {
    m_clients.clear();
    if (m_fd < 0) return;
    platform::CEventLoop::Instance().Unwatch(m_fd);
    close(m_fd);
    m_fd = -1;
}

void CMetricsListener::OnEvents(uint32_t) {
    for (;;) {
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a peer that gave up while queued concerns that attempt alone,
            // so accepting goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors or memory: a level-triggered listener left
            // armed would wake every pass, so it rests a moment.
            platform::CEventLoop& loop = platform::CEventLoop::Instance();
            loop.Modify(m_fd, 0);
            // The timer can fire after the listener is gone; the weak pointer is tested before
            // this is used, and m_fd before re-arming in case Close came first.
            std::weak_ptr<bool> alive = m_pAlive;
            loop.RunAfter(std::chrono::milliseconds(kRestAfterFailureMs), [this, alive] {
                if (!alive.expired() && m_fd >= 0)
                    platform::CEventLoop::Instance().Modify(m_fd, platform::EV_READ);
            });
            return;
        }
        // Accepted and closed instead of left queued, where it would keep the listener readable.
        if (m_clients.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        const uint64_t nId = ++m_nLastId;
        auto pClient = std::make_unique<CClient>(*this, fd, nId);
        if (!platform::CEventLoop::Instance().Watch(fd, platform::EV_READ | platform::EV_RDHUP,
                                                    pClient.get())) {
            continue;  // the client's destructor closes it
        }
        m_clients[fd] = std::move(pClient);
        std::weak_ptr<bool> alive = m_pAlive;
        // The limit runs from accept and is not extended by activity. If descriptor 9 was id 5 and
        // now belongs to id 6, the timer of id 5 sees the other id and leaves the connection
        // alone.
        platform::CEventLoop::Instance().RunAfter(
            std::chrono::milliseconds(kClientTimeoutMs), [this, alive, fd, nId] {
                if (alive.expired()) return;
                auto it = m_clients.find(fd);
                if (it != m_clients.end() && it->second->m_nId == nId) Drop(fd);
            });
    }
}

void CMetricsListener::Drop(int fd) {
    // Destroyed at the pass's end: its own handler may be on the stack.
    auto it = m_clients.find(fd);
    if (it == m_clients.end()) return;
    std::shared_ptr<CClient> pGone(std::move(it->second));
    // Erased before Shut closes the descriptor, so a reused number never meets an old entry in the
    // map.
    m_clients.erase(it);
    pGone->Shut();
    // The empty function exists to hold the last reference until the loop runs it.
    platform::CEventLoop::Instance().DeferInLoop([pGone] {});
}

// Decides by the request line alone; header fields are ignored. The method is tested before the
// path, so a POST gets 405 whatever it asks for.
std::string CMetricsListener::Answer(const std::string& head) const {
    const std::string line = head.substr(0, head.find_first_of("\r\n"));
    std::string status = "404 Not Found", type = "text/plain; charset=utf-8", body = "not found\n";
    const bool bGet = line.rfind("GET ", 0) == 0, bHead = line.rfind("HEAD ", 0) == 0;
    // For "GET /metrics?x=1 HTTP/1.1" start is 4 and stop 16, and cutting at the question mark
    // leaves /metrics. Without any space, npos + 1 wraps to 0 and the whole line is taken, which
    // then fails the method test.
    const size_t start = line.find(' ') + 1, stop = line.find(' ', start);
    std::string path =
        line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    path = path.substr(0, path.find('?'));
    if (!bGet && !bHead) {
        status = "405 Method Not Allowed";
        body = "only GET\n";
    } else if (path == "/metrics") {
        status = "200 OK";
        type = "text/plain; version=0.0.4; charset=utf-8";
        body = RenderMetrics(m_doc);
    } else if (path == "/healthz") {
        std::string why;
        const bool bOk = IsHealthy(m_doc, why);
        status = bOk ? "200 OK" : "503 Service Unavailable";
        body = bOk ? "ok\n" : why;
    }
    // Content-Length is the body's size for HEAD too, although the body itself is then left off.
    std::string out = "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!bHead) out += body;
    return out;
}

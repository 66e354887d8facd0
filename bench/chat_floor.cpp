// The smallest chat server that does the kernel work of channel fan-out and
// nothing else: just enough of the block protocol for the load tools (SRV,
// LOGIN with the member list and its additions, MSG to every member, the
// sender included). One thread, epoll. Sends are batched per pass as the real
// server batches them (one send per member per pass, epoll polled again every
// 32 sends), buffers are kept for the connection's life, there is no log, no
// history, no limits and no checks. Any channel name is accepted.
//
//   chat_floor PORT      (prints "port=P pid=N" once listening; 0 picks one)
//   chat_floor --settings FILE   (the port from the file's [ChatSrv] Port=,
//                                 so the tools that start a server with a
//                                 settings file can start this one instead)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Channel;

struct Conn {
    int fd = -1;
    Channel* chan = nullptr;
    bool loggedIn = false;
    bool dirty = false;    // on the flush list
    bool wantOut = false;  // EPOLLOUT armed
    std::string in;        // bytes not yet parsed
    std::string out;       // bytes not yet sent
    size_t outOff = 0;
    std::string name;
    // the block being read
    std::string cmd, user, dat;
};

struct Channel {
    std::vector<Conn*> members;  // logged in, in order of login
};

int g_ep = -1;
std::map<std::string, Channel> g_channels;
std::vector<Conn*> g_dirty;
std::vector<Conn*> g_dead;  // closed this pass, freed when it ends
char g_date[6] = "00:00";

void Queue(Conn* c, const std::string& s) {
    c->out += s;
    if (!c->dirty) {
        c->dirty = true;
        g_dirty.push_back(c);
    }
}

void Close(Conn* c) {
    if (c->chan && c->loggedIn) {
        auto& m = c->chan->members;
        for (size_t i = 0; i < m.size(); ++i)
            if (m[i] == c) {
                m.erase(m.begin() + static_cast<long>(i));
                break;
            }
        std::string del = "CMD:USR\nMODE:DEL\nUSER:" + c->name + "\n\n";
        for (Conn* o : m) Queue(o, del);
    }
    close(c->fd);
    c->fd = -1;
    g_dead.push_back(c);
}

void Block(Conn* c) {
    if (c->cmd == "SRV" && !c->chan) {
        c->chan = &g_channels[c->dat];
        Queue(c, "CMD:SRV\nRES:OK\nDAT0:m\nLINE:1\nDAT:" + c->dat + "\n\n");
    } else if (c->cmd == "LOGIN" && c->chan && !c->loggedIn) {
        c->name = c->user;
        c->loggedIn = true;
        auto& m = c->chan->members;
        m.push_back(c);
        Queue(c, "CMD:LOGIN\nRES:OK\nUSER:" + c->name + "\nLINE:0\n\n");
        std::string all = "CMD:USR\nMODE:ALL\n";
        for (size_t i = 0; i < m.size(); ++i)
            all += "USER" + std::to_string(i) + ":" + m[i]->name + "\n";
        all += "LINE:" + std::to_string(m.size()) + "\n\n";
        Queue(c, all);
        std::string add = "CMD:USR\nMODE:ADD\nUSER:" + c->name + "\n\n";
        for (Conn* o : m)
            if (o != c) Queue(o, add);
    } else if (c->cmd == "MSG" && c->loggedIn) {
        std::string msg =
            "CMD:MSG\nUSER:" + c->name + "\nDATE:" + g_date + "\nDAT:" + c->dat + "\n\n";
        for (Conn* o : c->chan->members) Queue(o, msg);
    }
    c->cmd.clear();
    c->user.clear();
    c->dat.clear();
}

// A line "KEY:" + two lead bytes + value; an empty line ends the block.
void Line(Conn* c, const char* p, size_t n) {
    if (n && p[n - 1] == '\r') --n;
    if (n == 0) {
        Block(c);
        return;
    }
    const char* colon = static_cast<const char*>(memchr(p, ':', n));
    if (!colon) return;
    size_t kn = static_cast<size_t>(colon - p);
    size_t vo = kn + 1 + 2;
    std::string v = vo <= n ? std::string(p + vo, n - vo) : std::string();
    if (kn == 3 && !memcmp(p, "CMD", 3))
        c->cmd = v;
    else if (kn == 3 && !memcmp(p, "DAT", 3))
        c->dat = v;
    else if (kn == 4 && !memcmp(p, "USER", 4))
        c->user = v;
}

void Readable(Conn* c) {
    char buf[65536];
    for (;;) {
        ssize_t r = recv(c->fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) {
            Close(c);
            return;
        }
        c->in.append(buf, static_cast<size_t>(r));
        if (static_cast<size_t>(r) < sizeof buf) break;
    }
    size_t pos = 0, nl;
    while ((nl = c->in.find('\n', pos)) != std::string::npos) {
        Line(c, c->in.data() + pos, nl - pos);
        pos = nl + 1;
    }
    c->in.erase(0, pos);
}

void Arm(Conn* c, bool out) {
    if (c->wantOut == out) return;
    c->wantOut = out;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(g_ep, EPOLL_CTL_MOD, c->fd, &ev);
}

void Flush(Conn* c) {
    while (c->outOff < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff, MSG_NOSIGNAL);
        if (n > 0) {
            c->outOff += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            Arm(c, true);
            return;
        }
        Close(c);
        return;
    }
    c->outOff = 0;
    if (c->out.capacity() > (64u << 10))
        std::string().swap(c->out);  // a login's member list
    else
        c->out.clear();
    Arm(c, false);
}

int g_listen = -1;

void Event(const epoll_event& e) {
    Conn* c = static_cast<Conn*>(e.data.ptr);
    if (!c) {
        int fd;
        while ((fd = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn* n = new Conn;
            n->fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = n;
            epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &ev);
        }
        return;
    }
    if (c->fd < 0) return;
    if (e.events & EPOLLOUT) {
        if (!c->dirty) {
            c->dirty = true;
            g_dirty.push_back(c);
        }
    }
    if (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Readable(c);
}

int PortFromSettings(const char* file) {
    std::ifstream f(file);
    std::string line;
    bool chat = false;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[')
            chat = line == "[ChatSrv]";
        else if (chat && line.rfind("Port=", 0) == 0)
            return atoi(line.c_str() + 5);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    if (argc == 2)
        port = atoi(argv[1]);
    else if (argc == 3 && !strcmp(argv[1], "--settings"))
        port = PortFromSettings(argv[2]);
    if (port < 0) {
        fprintf(stderr, "usage: chat_floor PORT | chat_floor --settings FILE\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(g_date, sizeof g_date, "%H:%M", &tm);
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(g_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        listen(g_listen, 4096) < 0) {
        perror("bind");
        return 1;
    }
    socklen_t alen = sizeof a;
    getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &alen);
    printf("port=%d pid=%d\n", ntohs(a.sin_port), getpid());
    fflush(stdout);
    g_ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(g_ep, EPOLL_CTL_ADD, g_listen, &lev);
    epoll_event evs[256];
    for (;;) {
        int k = epoll_wait(g_ep, evs, 256, -1);
        for (int i = 0; i < k; ++i) Event(evs[i]);
        // One send per member per pass; every 32 sends the input that came
        // meanwhile is read, so its output joins this pass's sends.
        int sends = 0;
        for (size_t i = 0; i < g_dirty.size(); ++i) {
            Conn* c = g_dirty[i];
            c->dirty = false;
            if (c->fd < 0) continue;
            Flush(c);
            if (++sends % 32 == 0) {
                int m = epoll_wait(g_ep, evs, 256, 0);
                for (int j = 0; j < m; ++j) Event(evs[j]);
            }
        }
        g_dirty.clear();
        for (Conn* c : g_dead) delete c;
        g_dead.clear();
    }
}

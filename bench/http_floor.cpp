// The smallest web server that does the kernel work of one static-file
// request and nothing else: accept, read the request, a fixed head, sendfile,
// close. One thread, epoll, no log, files opened once and kept. It is the
// reference a benchmark row is divided by, not a server: only GET, no
// escapes, no "..", names up to the first space of the request line.
//
//   http_floor PORT DOCROOT      (prints "port=P pid=N" once listening;
//                                 PORT 0 picks a free one)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct File {
    char name[256];
    int fd;
    off_t size;
};
File g_files[64];
int g_nfiles = 0;
int g_root = -1;

const File* Lookup(const char* name) {
    for (int i = 0; i < g_nfiles; ++i)
        if (!strcmp(g_files[i].name, name)) return &g_files[i];
    if (g_nfiles == 64 || strlen(name) >= sizeof g_files[0].name || strstr(name, ".."))
        return nullptr;
    int fd = openat(g_root, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    File& f = g_files[g_nfiles++];
    strcpy(f.name, name);
    f.fd = fd;
    f.size = st.st_size;
    return &f;
}

struct Conn {
    int fd;
    int got;           // request bytes read
    const File* file;  // set once the head is out
    off_t off;         // file bytes sent
    bool watched;      // in epoll's set (close takes it out)
    bool wantOut;      // watched for EPOLLOUT
    char in[2048];
};

void Finish(Conn* c) {
    close(c->fd);
    free(c);
}

void Watch(int ep, Conn* c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(ep, c->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev);
    c->watched = true;
}

// One sendfile per readiness, so that parallel answers take turns and
// their readers drain side by side (level-triggered: a socket that still
// has room comes back in the next pass).
void Send(int ep, Conn* c) {
    if (c->off < c->file->size) {
        // At most 256 KiB a call: a longer one holds the socket's lock
        // while the reader waits for room, and the pieces stop overlapping.
        size_t count = static_cast<size_t>(c->file->size - c->off);
        if (count > (256u << 10)) count = 256u << 10;
        ssize_t n = sendfile(c->fd, c->file->fd, &c->off, count);
        if ((n > 0 && c->off < c->file->size) || (n < 0 && errno == EAGAIN)) {
            if (!c->watched || !c->wantOut) Watch(ep, c, EPOLLOUT);
            c->wantOut = true;
            return;
        }
    }
    Finish(c);
}

void Read(int ep, Conn* c) {
    for (;;) {
        ssize_t n = recv(c->fd, c->in + c->got, sizeof c->in - 1 - static_cast<size_t>(c->got), 0);
        if (n < 0 && errno == EAGAIN) {
            if (!c->watched) Watch(ep, c, EPOLLIN);
            return;
        }
        if (n <= 0) {
            Finish(c);
            return;
        }
        c->got += static_cast<int>(n);
        c->in[c->got] = 0;
        if (strstr(c->in, "\r\n\r\n") || c->got == static_cast<int>(sizeof c->in) - 1) break;
    }
    const File* f = nullptr;
    if (strncmp(c->in, "GET /", 5) == 0) {
        char* name = c->in + 5;
        name[strcspn(name, " ?\r\n")] = 0;
        f = Lookup(name);
    }
    char head[128];
    if (!f) {
        static const char kNotFound[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        send(c->fd, kNotFound, sizeof kNotFound - 1, MSG_NOSIGNAL);
        Finish(c);
        return;
    }
    int len = snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Length: %lld\r\n\r\n",
                       static_cast<long long>(f->size));
    send(c->fd, head, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_MORE);
    c->file = f;
    c->off = 0;
    Send(ep, c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: http_floor PORT DOCROOT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    g_root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_root < 0) {
        perror(argv[2]);
        return 1;
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(lfd, 1024) < 0) {
        perror("bind");
        return 1;
    }
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    printf("port=%d pid=%d\n", ntohs(a.sin_port), getpid());
    fflush(stdout);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    epoll_event evs[256];
    for (;;) {
        int k = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < k; ++i) {
            Conn* c = static_cast<Conn*>(evs[i].data.ptr);
            if (!c) {
                int fd;
                while ((fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    Conn* n = static_cast<Conn*>(malloc(sizeof(Conn)));
                    n->fd = fd;
                    n->got = 0;
                    n->file = nullptr;
                    n->watched = false;
                    n->wantOut = false;
                    Read(ep, n);
                }
            } else if (c->file) {
                Send(ep, c);
            } else {
                Read(ep, c);
            }
        }
    }
}

/*
 * Wraps POSIX file calls so that interrupted calls are retried and short reads and writes are
 * continued. Files are read and copied in 64 KiB blocks, a block that comes up short marking the
 * end. Files and folder trees that must appear whole are built under a temporary name beside the
 * target and then renamed onto it. Failures come back as a return value, and nothing here throws
 * on purpose.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace platform {

int OpenRetry(const std::string& path, int flags, unsigned mode) {
    for (;;) {
        int fd = open(path.c_str(), flags, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

namespace {

// offset < 0: from the descriptor's own offset (read), else pread from there.
bool ReadLoop(int fd, off_t offset, char* data, size_t len, size_t& nRead) {
    // Valid on failure too: it then tells how much arrived before the error. A result of true with
    // nRead below len means end of file.
    nRead = 0;
    while (nRead < len) {
        ssize_t n = offset < 0 ? read(fd, data + nRead, len - nRead)
                               : pread(fd, data + nRead, len - nRead, offset + static_cast<off_t>(nRead));
        if (n > 0) {
            nRead += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadAll(int fd, char* data, size_t len, size_t& nRead) { return ReadLoop(fd, -1, data, len, nRead); }

bool ReadAllAt(int fd, off_t offset, char* data, size_t len, size_t& nRead) {
    return ReadLoop(fd, offset, data, len, nRead);
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    // The size is only a hint to save reallocations. Files under /proc report 0 and a file may
    // grow, so the loop below reads until the end whatever it says.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    // 150000 bytes come as 65536, 65536 and 18928, and the short block ends the loop. A file of
    // exactly 65536 takes a second round that reads 0.
    for (size_t n = sizeof buf; n == sizeof buf;) {
        ok = ReadAll(fd, buf, sizeof buf, n);
        out.append(buf, n);
        if (!ok) break;
    }
    close(fd);
    return ok;
}

bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Part of the data may be written already. errno is still that of write(), which
            // WritePending hands on to Failed.
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {
bool g_bWriteNoticeEnglish = false;
}

void CWriteFailureNotice::SetEnglish(bool bEnglish) { g_bWriteNoticeEnglish = bEnglish; }

void CWriteFailureNotice::WritePending(int fd, const std::string& path, std::string& pending,
                                       size_t keepAtMost) {
    if (pending.empty()) return;
    // The text is dropped below whether it was written, failed or had no descriptor, so it can't
    // pile up while the disk is full.
    if (fd >= 0) {
        if (WriteAll(fd, pending.data(), pending.size()))
            Worked();
        else
            Failed(path, errno);
    }
    // clear() keeps the capacity; swapping with a new string gives back the memory of an unusually
    // large burst.
    if (pending.capacity() > keepAtMost)
        std::string().swap(pending);
    else
        pending.clear();
}

void CWriteFailureNotice::Failed(const std::string& path, int err) {
    // While this is set further failures stay silent, so a full disk doesn't flood stderr.
    if (m_bTold) return;
    m_bTold = true;
    fprintf(stderr,
            g_bWriteNoticeEnglish ? "Morvalen: cannot write to the log file %s: %s\n"
                                  : "Morvalen: ログファイル%sに書き込めません: %s\n",
            path.c_str(), strerror(err));
    fflush(stderr);
}

std::string RealFilePath(const std::string& path) {
    std::string current = path;
    // As many links as the kernel follows before ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        // Succeeds only if the whole path exists, which settles the usual case at once.
        if (char* real = realpath(current.c_str(), nullptr)) {
            std::string out = real;
            free(real);
            return out;
        }
        struct stat st{};
        if (lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A link to a file not made yet: follow it by hand.
            std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
            ssize_t n = readlink(current.c_str(), target.data(), target.size());
            // A result that fills the buffer may be cut short. The 256 spare bytes allow for a
            // link replaced since lstat.
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
            target.resize(static_cast<size_t>(n));
            size_t slash = current.rfind('/');
            // A relative target counts from the link's folder: /etc/a/link pointing to b.conf
            // becomes /etc/a/b.conf, which the next round resolves.
            current = target[0] == '/' || slash == std::string::npos
                          ? target
                          : current.substr(0, slash + 1) + target;
            continue;
        }
        // A file not made yet: its folder resolved, its name as it is.
        size_t slash = current.rfind('/');
        std::string folder = slash == std::string::npos ? "." : current.substr(0, slash + 1);
        if (folder.empty()) folder = "/";
        char* real = realpath(folder.c_str(), nullptr);
        if (!real) return path;
        std::string out = real;
        free(real);
        // realpath ends in a slash only for the root, so this avoids a double one there.
        if (out.back() != '/') out += '/';
        return out + current.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    return path;
}

bool WriteFileAtomic(const std::string& linkOrFile, const std::string& data, unsigned mode) {
    // Resolved first, because rename() onto a symbolic link would replace the link and leave its
    // target as it was.
    const std::string path = RealFilePath(linkOrFile);
    struct stat st{};
    // An existing file keeps its permissions; the parameter counts only for a new one.
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string tmp = path + ".tmp";
    // A leftover from an interrupted run would make O_EXCL fail.
    unlink(tmp.c_str());
    int fd = OpenRetry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    fchmod(fd, mode);  // the umask must not widen or narrow what we chose
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    bool ok = WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    // close() stands first so that it runs even after a failed write, and its own error counts as
    // well.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    // For a bare file name rfind gives npos, and npos + 1 wraps to 0, so dir is empty and the
    // current folder is synced. A failure here isn't reported, as the new file is already in
    // place.
    int dfd = OpenRetry(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st{};
    // lstat doesn't follow links, so a dangling link counts as existing. IsDirectory uses stat and
    // accepts a link to a folder.
    return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

std::string ExecutableDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    // readlink adds no NUL, so the length has to be passed.
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

std::string TempDir() {
    const char* env = getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string CreateUniqueTempFile(const std::string& folder, const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned int r = 0;
        // Uniqueness doesn't rest on the number: O_EXCL below decides, and a clash just leads to
        // another attempt.
        if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned>(rand());
        char name[32];
        snprintf(name, sizeof name, "%X.tmp", r & 0xFFFFFFu);
        // No separator is added, so folder must end in a slash, as the result of TempDir() does.
        std::string path = folder + prefix + name;
        int fd = OpenRetry(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        // Only a taken name is worth another try; a missing folder, say, would fail every time.
        if (errno != EEXIST) return "";
    }
    return "";
}

bool CopyFileKeepTime(const std::string& src, const std::string& dst) {
    int in = OpenRetry(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st{};
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    // Without O_CREAT the target must exist already, for instance from CreateUniqueTempFile. If
    // the copy fails later, the partly written target stays.
    int out = OpenRetry(dst, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (size_t n = sizeof buf; ok && n == sizeof buf;)
        ok = ReadAll(in, buf, sizeof buf, n) && WriteAll(out, buf, n);
    if (ok) {
        timespec times[2] = {st.st_atim, st.st_mtim};
        // Set after the last write, since each write moves the modification time.
        ok = futimens(out, times) == 0;
    }
    close(in);
    ok = close(out) == 0 && ok;
    return ok;
}

int CopyFolderTree(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    if (PathExists(to)) return EEXIST;
    // Beside the target, so the rename stays within one file system; the process number keeps two
    // processes apart.
    std::string tmp = to + ".tmp-" + std::to_string(getpid());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (mkdir(tmp.c_str(), 0777) != 0) return errno;  // the umask applies, as to the files
    fs::copy(from, tmp, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
    int err = ec ? ec.value() : 0;
    if (!err && rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    // The clean-up reuses ec, so the error to return was saved in err beforehand.
    if (err) fs::remove_all(tmp, ec);
    return err;
}

bool GetModificationTime(const std::string& path, timespec& mtime) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return false;
    // stat follows links, so this is the target's time. On failure mtime is left untouched.
    mtime = st.st_mtim;
    return true;
}

}  // namespace platform

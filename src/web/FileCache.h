// Open descriptors of small files and templates that were answered lately,
// so that a repeated request costs no open, fstat or close, and, while the
// file is watched, no stat either. Never stale:
//  - the bytes are read from the descriptor at every answer, so they are
//    the file's bytes of that moment (a file changed in place included);
//  - the size, mode and owner are those of a stat that no change has
//    followed: a watched entry (the file and every folder that leads to it,
//    see platform/FileWatch.h) is forgotten at the first notice of a change
//    of the file or of a name on its path, read before any request received
//    after the change is answered, and stat'ed again at most once a second
//    (a mount over a folder of the path is told by no notice); an entry
//    that cannot be watched is stat'ed at every request;
//  - an unwatched descriptor is used only while the path still names its
//    inode (device and inode number; the open descriptor keeps the number
//    from being given to another file), so a replaced or removed file is
//    opened afresh, or answered as missing;
//  - mode, owner, group and change time must be those seen when the open
//    succeeded, so a changed permission is tried by a fresh open.
// Descriptors unused for a few seconds are closed (a removed file's space is
// not held), and there are at most kMaxEntries. Loop thread only.
#pragma once

#include <sys/stat.h>

#include <string>

namespace web {

class CFileCache {
public:
    static constexpr size_t kMaxEntries = 64;

    static CFileCache& Instance();

    // A descriptor for path that the caller may read (pread) but must not
    // close, with st filled as a stat made now would fill it; -1 when there
    // is none.
    int Find(const std::string& path, struct stat& st);
    // Keeps fd (opened for path, st from its fstat) and takes ownership of
    // it. Returns false, and leaves fd to the caller, when it is not kept.
    bool Add(const std::string& path, int fd, const struct stat& st);
    // Closes every descriptor (the web service stops).
    void Clear();
    size_t Size() const;
    // Entries trusted without a stat (tests, diagnostics).
    size_t WatchedCount() const;

private:
    CFileCache() = default;
    void Sweep();
};

}  // namespace web

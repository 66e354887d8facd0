// File and folder helpers over POSIX calls. Paths are byte strings used as
// they are; the separator is '/'. Every call retries on EINTR.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace platform {

// open(2), retried while a signal interrupts it: the descriptor, or -1 with
// errno set. Every file of the server is opened through here.
int OpenRetry(const std::string& path, int flags, unsigned mode = 0);
// Reads until len bytes, the end of the file or an error; nRead says how
// many arrived. False only on an error (what came before it is in data).
bool ReadAll(int fd, char* data, size_t len, size_t& nRead);
// The same from the given offset (pread): the descriptor's own offset stays,
// so descriptors shared by several readers can be read this way.
bool ReadAllAt(int fd, off_t offset, char* data, size_t len, size_t& nRead);
// Writes all of data (looping over short writes). False on any error.
bool WriteAll(int fd, const char* data, size_t len);

bool ReadWholeFile(const std::string& path, std::string& out);
// The file that path names, symbolic links followed (of the folders and of
// the file itself, also when the link's target does not exist yet). A path
// that cannot be resolved is given back as it is.
std::string RealFilePath(const std::string& path);
// Writes <real file>.tmp beside the real file, fsyncs, renames over it: a
// symbolic link stays a link to the saved file. A file that did not exist
// before is created with mode (existing files keep theirs).
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode);

bool PathExists(const std::string& path);   // a file, folder or anything
bool IsDirectory(const std::string& path);
bool MakeDirectory(const std::string& path);  // mode 0755 less the umask

// The folder of the running executable, ending in '/'.
std::string ExecutableDir();
// $TMPDIR when set and not empty, else /tmp; ends in '/'.
std::string TempDir();
// Creates a new empty file "<prefix><hex>.tmp" in folder with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600; returns its path or "".
std::string CreateUniqueTempFile(const std::string& folder, const std::string& prefix);

// A log whose lines cannot be written tells stderr once ("Morvalen: " and
// the file and the reason), and again only after a write has worked since,
// so a full disk shows in the journal without a line per lost line.
class CWriteFailureNotice {
public:
    void Failed(const std::string& path, int err);
    void Worked() { m_bTold = false; }
    // A log's gathered lines go to fd (none when fd < 0), the notice hears
    // how it went, and pending is emptied; a buffer grown past keepAtMost
    // goes back.
    void WritePending(int fd, const std::string& path, std::string& pending, size_t keepAtMost);
    // The notice in English (morvalend outside a Japanese locale).
    static void SetEnglish(bool bEnglish);

private:
    bool m_bTold = false;
};

// Copies src over dst (replacing it) and gives dst src's modification time.
bool CopyFileKeepTime(const std::string& src, const std::string& dst);
// Copies the folder from, with its files and subfolders (symbolic links
// left out), to the new folder to: built under a temporary name beside to
// and renamed at the end, so a failure never leaves a half folder under the
// name to. 0, or the errno of the failure (EEXIST when to exists).
int CopyFolderTree(const std::string& from, const std::string& to);
// The modification time of path; false when it cannot be had.
bool GetModificationTime(const std::string& path, timespec& mtime);

}  // namespace platform

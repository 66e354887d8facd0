/*
 * Builds a ZIP archive through minizip, one entry at a time. AddFile is a file's whole trip: it
 * takes the date, removes the name, opens an entry and passes the bytes piece by piece to Write,
 * unchanged or converted to UTF-8. The methods share the archive handle and the open-entry flag; a
 * call out of order finds them unset and returns false. Close writes the ZIP directory, so the
 * archive is complete only once it has returned true.
 */
#include "web/ZipWriter.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "platform/Ascii.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace {

// The archive is created through a descriptor of our own: mode 0600 (it
// holds private chat) and no symbolic link followed, where the library's
// fopen would give 0644 and follow whatever sits at the name.
voidpf ZCALLBACK OpenArchiveFile(voidpf, const void* filename, int mode) {
    if (!filename || !(mode & ZLIB_FILEFUNC_MODE_CREATE)) return nullptr;
    int fd = platform::OpenRetry(static_cast<const char*>(filename),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // From here the stream owns fd, and minizip's close callback ends both; only a failed fdopen
    // leaves fd to be closed here.
    FILE* f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

}  // namespace

bool CZipWriter::Open(const std::string& path) {
    Close();
    zlib_filefunc64_def funcs;
    // The other callbacks stay minizip's stdio ones, which is why OpenArchiveFile has to return a
    // FILE*.
    fill_fopen64_filefunc(&funcs);
    funcs.zopen64_file = OpenArchiveFile;
    m_archive = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
    return m_archive != nullptr;
}

bool CZipWriter::Close() {
    if (!m_archive) return false;
    bool ok = true;
    if (m_bEntryOpen) ok = zipCloseFileInZip(m_archive) == ZIP_OK;
    m_bEntryOpen = false;
    // zipClose stands before ok in the test: it must run even after a failed entry, since it also
    // frees the handle.
    ok = zipClose(m_archive, nullptr) == ZIP_OK && ok;
    m_archive = nullptr;
    return ok;
}

bool CZipWriter::OpenEntry(const std::string& name, uint32_t dosDateTime, EForm form) {
    if (!m_archive) return false;
    if (m_bEntryOpen) {
        zipCloseFileInZip(m_archive);
        m_bEntryOpen = false;
    }
    zip_fileinfo info{};
    info.dosDate = dosDateTime;
    if (form == EForm::kAsStored) {
        m_bEntryOpen = zipOpenNewFileInZip(m_archive, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                           nullptr, kMethod, kLevel) == ZIP_OK;
    } else {
        // The same entry, with the language encoding flag: the name is UTF-8.
        constexpr unsigned long kUtf8Name = 1u << 11;
        m_bEntryOpen = zipOpenNewFileInZip4(m_archive, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                            nullptr, kMethod, kLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                            Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8Name) == ZIP_OK;
    }
    return m_bEntryOpen;
}

bool CZipWriter::Write(const void* data, unsigned len) {
    if (!m_bEntryOpen) return false;
    return zipWriteInFileInZip(m_archive, data, len) == ZIP_OK;
}

bool CZipWriter::AddFile(const std::string& path, const std::string& entryName, EForm form) {
    uint32_t dosDateTime = 0;
    int fd = -1;
    // The date is read by name, so it comes before the unlink. Without an archive or a date, fd
    // stays -1 and the file is still removed.
    if (m_archive && GetDosDateTime(path, dosDateTime))
        fd = platform::OpenRetry(path, O_RDONLY | O_CLOEXEC);
    // Delete-on-close: the name goes now, the descriptor stays readable. A
    // file that cannot be added goes too, so no copy is left behind.
    unlink(path.c_str());
    if (fd < 0) return false;

    auto buffer = std::make_unique<char[]>(kReadPiece);
    const bool bUtf8 = form == EForm::kUtf8Text;
    bool ok = OpenEntry(bUtf8 ? Cp932ToUtf8Refs(entryName) : entryName, dosDateTime, form);
    // Shift_JIS is converted whole lines at a time: a piece may end inside
    // a character or a reference.
    std::string carry;
    auto writeUtf8 = [&](size_t len) {
        std::string utf8 = Cp932ToUtf8Refs(std::string_view(carry).substr(0, len));
        carry.erase(0, len);
        return utf8.empty() || Write(utf8.data(), static_cast<unsigned>(utf8.size()));
    };
    while (ok) {
        if (m_pCancel && m_pCancel->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        size_t n = 0;
        if (!platform::ReadAll(fd, buffer.get(), kReadPiece, n)) {
            ok = false;
            break;
        }
        if (!bUtf8) {
            ok = Write(buffer.get(), static_cast<unsigned>(n));
        } else {
            carry.append(buffer.get(), n);
            // A line feed is never the second byte of a Shift_JIS character, so cutting after one
            // splits nothing. With "ab", a line feed and "cd" in carry, lf is 2: three bytes go
            // out, and "cd" waits for the next piece or for the empty read at the end of the file.
            size_t lf = carry.rfind('\n');
            if (n == 0)
                ok = writeUtf8(carry.size());
            else if (lf != std::string::npos)
                ok = writeUtf8(lf + 1);
            else if (carry.size() > kMaxCarry)
                ok = writeUtf8(platform::ShiftJisPrefix(carry, carry.size()));
        }
        if (!ok) break;
        // A 1 MiB file takes 32 pieces and one empty read, so 33 pauses: at least 330 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
        if (n == 0) break;
    }
    close(fd);
    return ok;
}

uint32_t MakeDosDateTime(const tm& local) {
    int year = local.tm_year + 1900;
    if (year < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    if (year > 2107) return ((127u << 9) | (12u << 5) | 31u) << 16 | (23u << 11) | (59u << 5) | 29u;
    // For 2024-03-05 14:30:21 the date word is 44, 3, 5 (0x5865) and the time word 14, 30, 10
    // (0x73CA), giving 0x586573CA; the odd second is lost.
    uint32_t date = static_cast<uint32_t>(year - 1980) << 9 |
                    static_cast<uint32_t>(local.tm_mon + 1) << 5 |
                    static_cast<uint32_t>(local.tm_mday);
    uint32_t time = static_cast<uint32_t>(local.tm_hour) << 11 |
                    static_cast<uint32_t>(local.tm_min) << 5 |
                    static_cast<uint32_t>(local.tm_sec / 2);
    return date << 16 | time;
}

bool GetDosDateTime(const std::string& path, uint32_t& dosDateTime) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    tm local{};
    if (!localtime_r(&st.st_mtim.tv_sec, &local)) return false;
    dosDateTime = MakeDosDateTime(local);
    return true;
}

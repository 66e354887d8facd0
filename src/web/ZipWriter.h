// A ZIP archive writer over minizip, shaped for the room-log download: every
// entry is deflated at level 9, named in its own bytes (Shift_JIS, no UTF-8
// flag), dated with a DOS date and time and nothing else; no extra fields,
// no comments. An entry may instead be a Shift_JIS text file given as UTF-8:
// its name and its lines converted, references turned into their
// characters, and the name flagged as UTF-8 (general purpose bit 11).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CZipWriter {
public:
    static constexpr int kMethod = 8;  // deflate
    static constexpr int kLevel = 9;
    // AddFile reads the file in pieces of this size and pauses after each,
    // so that a worker never takes more than a slice of the machine.
    static constexpr int kReadPiece = 32768;
    static constexpr int kPauseMs = 10;

    CZipWriter() = default;
    explicit CZipWriter(const std::string& path) { Open(path); }
    virtual ~CZipWriter() { Close(); }
    CZipWriter(const CZipWriter&) = delete;
    CZipWriter& operator=(const CZipWriter&) = delete;

    // Creates a new archive at path, replacing the contents of a file of that
    // name; the file is made with mode 0600 and a symbolic link is never
    // followed. Closes an open archive first.
    bool Open(const std::string& path);
    // Finishes an open entry, then the archive. False when nothing was open
    // or the library reported an error.
    bool Close();
    bool IsOpen() const { return m_archive != nullptr; }

    // What an entry's bytes are.
    enum class EForm { kAsStored, kUtf8Text };

    // Starts a new entry (finishing an open one first). With kUtf8Text the
    // name is taken as UTF-8 already and flagged so.
    bool OpenEntry(const std::string& name, uint32_t dosDateTime, EForm form = EForm::kAsStored);
    bool Write(const void* data, unsigned len);
    // Copies the file at path into a new entry dated with the file's
    // modification time. The file is consumed: it is gone afterwards on
    // every path, failing ones included. A read or write error leaves the
    // entry open with what was written; Close finishes it.
    // With kUtf8Text both the Shift_JIS name and the Shift_JIS lines are
    // converted (a line at a time, so memory stays bounded).
    bool AddFile(const std::string& path, const std::string& entryName,
                 EForm form = EForm::kAsStored);

    // While *pCancel is set, AddFile stops between pieces as on a read error.
    void SetCancelFlag(const std::atomic<bool>* pCancel) { m_pCancel = pCancel; }

private:
    void* m_archive = nullptr;  // zipFile
    bool m_bEntryOpen = false;
    static constexpr size_t kMaxCarry = 1 << 20;  // a line longer than this is cut
    const std::atomic<bool>* m_pCancel = nullptr;
};

// The file's modification time in local time, as the ZIP format stores it:
// date word (year-1980, month, day) above the time word (hour, minute,
// seconds/2). False when the file cannot be found.
bool GetDosDateTime(const std::string& path, uint32_t& dosDateTime);
// The same conversion for a broken-down local time. Years the format cannot
// hold are clamped to its first and last day.
uint32_t MakeDosDateTime(const struct tm& local);

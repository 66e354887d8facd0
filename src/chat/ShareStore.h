// Files members share in a channel, kept in a folder of their own. Each is
// stored under a random name of 128 bits ("<id>", 32 lower-case hex
// digits) with its facts beside it ("<id>.inf": channel, member, the name
// the member gave, size, time, content type); the member's name is never
// used as a file name. A file being received is "<id>.part" until it is
// whole; only then does "<id>" exist, so a reader never sees half a file.
//
// The folder is bounded: a file above ShareLimit is refused before a byte is
// taken, and a finished one makes room for itself by removing the oldest
// shares while the folder would go past ShareQuota.
//
// Everything runs on the loop thread (morvalenctl's verbs included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SettingValue.h"

namespace chat {

inline const platform::CTextSetting g_shareDir({.section = "WebSrv",
                                                .key = "Share",
                                                .strDefault = "share/",
                                                .help = "shared files, each under a random name",
                                                .folder = platform::FolderRule::Create,
                                                .bOnlyWhenChanged = true});
inline const platform::CIntSetting g_shareLimit({"WebSrv", "ShareLimit", 25,
                                                 "MiB one shared file may hold (0: no bound)",
                                                 platform::IntRule::Limit});
inline const platform::CIntSetting g_shareQuota(
    {"WebSrv", "ShareQuota", 1024,
     "MiB all shared files may hold; the oldest go first (0: no bound)", platform::IntRule::Limit});

struct CShareInfo {
    std::string strId;
    std::string strChannel;  // Shift_JIS, as the channel is named
    std::string strMember;   // Shift_JIS
    std::string strName;     // UTF-8, as the page gave it
    std::string strType;     // one of the allowlist's (ShareTypeOf)
    int64_t nSize = 0;
    int64_t nTimeMs = 0;  // finished, ms since the epoch
};

// 32 lower-case hex digits.
bool IsShareId(std::string_view id);
// The facts of a finished share; false when there is none of that id.
bool ReadShare(std::string_view id, CShareInfo& info);
// Finished shares, oldest first; only the channel's when channel is set.
std::vector<CShareInfo> ListShares(const std::string* channel = nullptr);
// The file and its facts go; false when there was no such share.
bool RemoveShare(std::string_view id);
// Every share of the channel; how many went.
size_t RemoveChannelShares(const std::string& channel);
// A renamed channel keeps its shares under its new name.
void RenameChannelShares(const std::string& from, const std::string& to);
// Files left half-received by a process that ended unexpectedly.
void RemoveStaleParts();

// The name a page gave, as it is kept: its last path part, control bytes
// and quotes replaced, at most 200 bytes, never empty.
std::string CleanShareName(std::string_view name);
// The content type a file is served with, from its first bytes (and, for
// plain text, its name): JPEG, PNG, GIF, WebP, PDF, text/plain, else
// application/octet-stream. Never HTML, SVG or a script.
std::string ShareTypeOf(std::string_view head, std::string_view name);
bool IsInlineShareType(std::string_view type);
// "/share/<id>/<name, percent-encoded>".
std::string SharePath(const CShareInfo& info);

// One file being received. Abort (or the destructor) removes what came.
class CShareWriter {
public:
    enum class ERefusal { kNone, kLimit, kQuota, kDisk };

    CShareWriter() = default;
    CShareWriter(const CShareWriter&) = delete;
    CShareWriter& operator=(const CShareWriter&) = delete;
    ~CShareWriter() { Abort(); }

    // Room for nSize bytes is taken on the disk at once, so that a full disk
    // refuses here rather than halfway.
    ERefusal Begin(const std::string& channel, const std::string& member, std::string_view name,
                   int64_t nSize);
    // False on a write error (the file is gone then) or past the size.
    bool Write(std::string_view bytes);
    int64_t Left() const { return m_info.nSize - m_nWritten; }
    const CShareInfo& Info() const { return m_info; }
    // The channel renamed while the file arrived.
    void SetChannel(const std::string& channel) { m_info.strChannel = channel; }
    // All bytes came: the file takes its name, older shares make room.
    bool Finish();
    void Abort();

private:
    CShareInfo m_info;
    std::string m_strHead;  // the first bytes, for the content type
    int m_fd = -1;
    int64_t m_nWritten = 0;
};

}  // namespace chat

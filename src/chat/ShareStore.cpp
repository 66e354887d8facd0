/*
 * Keeps shared files as pairs on disk, contents under an id and facts under the same id plus
 * ".inf", with no index in memory: a listing scans the folder and reads the facts anew. A share
 * counts only while both halves exist, which ReadShare checks for the listing, the quota and
 * channel removal alike. CShareWriter fills a ".part" through Begin, Write and Finish; its open
 * descriptor marks an upload in progress. Finish settles the type and time, removes old shares,
 * writes the facts and renames the part last.
 */
#include "chat/ShareStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Ascii.h"
#include "platform/Files.h"

namespace chat {

namespace {

constexpr size_t kMaxName = 200;
// Enough for the longest probe in ShareTypeOf, which looks at 12 bytes for WebP.
constexpr size_t kHeadBytes = 16;

// Callers append an id directly, so the setting's value has to end in a slash, as the default
// does.
std::string Folder() { return g_shareDir.Get(); }

// Widened before the shift, so 4096 gives 4294967296 instead of overflowing an int.
int64_t MiB(int n) { return static_cast<int64_t>(n) << 20; }

// The facts file holds one "key=value" per line; what could end a line or
// split one is written as %XX.
void AppendEscaped(std::string& out, std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        // '%' is escaped too, or Unescaped would decode a literal "%3D" in a name. "a=b" is
        // written "a%3Db"; bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7F || c == '%' || c == '=') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Unescaped(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        int hi, lo;
        // Both digits must lie inside the value; "%4" at the end or "%zz" is kept as it stands. hi
        // and lo are read only after these tests have set them.
        if (value[i] == '%' && i + 2 < value.size() && (hi = HexValue(value[i + 1])) >= 0 &&
            (lo = HexValue(value[i + 2])) >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The id is left out because the file's name carries it; ReadShare puts it back.
std::string FactsText(const CShareInfo& info) {
    std::string text;
    const auto line = [&](std::string_view key, std::string_view value) {
        text += key;
        text += '=';
        AppendEscaped(text, value);
        text += '\n';
    };
    line("channel", info.strChannel);
    line("member", info.strMember);
    line("name", info.strName);
    line("type", info.strType);
    line("size", std::to_string(info.nSize));
    line("time", std::to_string(info.nTimeMs));
    return text;
}

// Lines without '=' and unknown keys are skipped, and a repeated key takes its last value. Keys
// that are absent leave info's fields alone, so the caller passes a fresh one.
bool ParseFacts(std::string_view text, CShareInfo& info) {
    bool bSize = false;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string value = Unescaped(line.substr(eq + 1));
        if (key == "channel")
            info.strChannel = value;
        else if (key == "member")
            info.strMember = value;
        else if (key == "name")
            info.strName = value;
        else if (key == "type")
            info.strType = value;
        else if (key == "size")
            bSize = !value.empty(), info.nSize = std::atoll(value.c_str());
        else if (key == "time")
            info.nTimeMs = std::atoll(value.c_str());
    }
    return bSize && !info.strType.empty();
}

// Turns 16 random bytes into 32 digits, in the lower-case alphabet IsShareId demands.
bool NewId(std::string& id) {
    unsigned char bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        // May be interrupted or deliver fewer bytes than asked, so the loop goes on from what it
        // has.
        ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        have += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    id.clear();
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return true;
}

// The ids of the folder's entries that end in suffix ("" for the files).
std::vector<std::string> IdsWith(std::string_view suffix) {
    // Collected in full before returning, so callers can unlink entries without disturbing the
    // directory scan.
    std::vector<std::string> ids;
    DIR* dir = opendir(Folder().c_str());
    if (!dir) return ids;
    while (dirent* e = readdir(dir)) {
        std::string_view name = e->d_name;
        // The length test comes first: substr(32) throws on a shorter name.
        if (name.size() != 32 + suffix.size() || name.substr(32) != suffix) continue;
        if (IsShareId(name.substr(0, 32))) ids.emplace_back(name.substr(0, 32));
    }
    closedir(dir);
    return ids;
}

// The length of the whole, valid UTF-8 character text starts with
// (shortest form, no surrogate, at most U+10FFFF), or 0.
size_t Utf8Length(std::string_view text) {
    // Reads the first byte unchecked, so text must not be empty.
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    // C0 and C1 could only begin overlong forms, and F5 upward lies beyond U+10FFFF.
    size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
    if (n == 0 || text.size() < n) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((at(k) & 0xC0) != 0x80) return 0;
    // The second byte decides these cases: after E0 below A0 and after F0 below 90 are overlong,
    // after ED from A0 is a surrogate, after F4 from 90 is past the last code point.
    if ((lead == 0xE0 && at(1) < 0xA0) || (lead == 0xED && at(1) >= 0xA0) ||
        (lead == 0xF0 && at(1) < 0x90) || (lead == 0xF4 && at(1) >= 0x90))
        return 0;
    return n;
}

bool EndsWithNoCase(std::string_view name, std::string_view end) {
    return name.size() >= end.size() &&
           platform::EqualNoCase(name.substr(name.size() - end.size()), end);
}

}  // namespace

// ReadShare and RemoveShare test this before building a path: an accepted id holds no slash or dot
// and so cannot lead out of the folder.
bool IsShareId(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool ReadShare(std::string_view id, CShareInfo& info) {
    if (!IsShareId(id)) return false;
    const std::string base = Folder() + std::string(id);
    std::string text;
    struct stat st {};
    if (stat(base.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!platform::ReadWholeFile(base + ".inf", text)) return false;
    // Cleared so that no earlier share's facts show through. When parsing then fails, info is
    // already overwritten.
    info = CShareInfo();
    if (!ParseFacts(text, info)) return false;
    info.strId = id;
    // The length on disk replaces the recorded one, so the quota adds up real file sizes.
    info.nSize = st.st_size;
    return true;
}

std::vector<CShareInfo> ListShares(const std::string* channel) {
    std::vector<CShareInfo> shares;
    for (const std::string& id : IdsWith(".inf")) {
        CShareInfo info;
        if (!ReadShare(id, info)) continue;
        if (channel && info.strChannel != *channel) continue;
        shares.push_back(std::move(info));
    }
    std::sort(shares.begin(), shares.end(), [](const CShareInfo& a, const CShareInfo& b) {
        // The id breaks ties, which keeps the order the same from call to call.
        return a.nTimeMs != b.nTimeMs ? a.nTimeMs < b.nTimeMs : a.strId < b.strId;
    });
    return shares;
}

bool RemoveShare(std::string_view id) {
    if (!IsShareId(id)) return false;
    const std::string base = Folder() + std::string(id);
    // The file first: a share without its file is no share any more.
    bool bWas = unlink(base.c_str()) == 0;
    // unlink stands left of the || so that it runs even when the file itself was removed.
    bWas = (unlink((base + ".inf").c_str()) == 0) || bWas;
    return bWas;
}

size_t RemoveChannelShares(const std::string& channel) {
    size_t n = 0;
    for (const CShareInfo& info : ListShares(&channel)) n += RemoveShare(info.strId) ? 1 : 0;
    return n;
}

// Only finished shares are listed here; one still arriving gets the new name from
// CDoorSocket::FinishShare through SetChannel. Time and id stay, so the order of removal does too.
void RenameChannelShares(const std::string& from, const std::string& to) {
    for (CShareInfo info : ListShares(&from)) {
        info.strChannel = to;
        platform::WriteFileAtomic(Folder() + info.strId + ".inf", FactsText(info), 0600);
    }
}

// Takes each ".part" for abandoned, so it must run before an upload begins. The second loop clears
// facts whose file never got its name or was removed.
void RemoveStaleParts() {
    for (const std::string& id : IdsWith(".part")) unlink((Folder() + id + ".part").c_str());
    for (const std::string& id : IdsWith(".inf"))
        if (!platform::PathExists(Folder() + id)) unlink((Folder() + id + ".inf").c_str());
}

std::string CleanShareName(std::string_view name) {
    // Both separators count: "C:\dir\a.txt" becomes "a.txt". A name ending in one becomes empty
    // and ends up as "file".
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const auto u = static_cast<unsigned char>(name[i]);
        if (u >= 0x80) {
            // Bytes that are not UTF-8 go as control bytes do.
            const size_t n = Utf8Length(name.substr(i));
            out += n ? name.substr(i, n) : "_";
            i += n ? n : 1;
            continue;
        }
        out += (u < 0x20 || u == 0x7F || u == '"') ? '_' : static_cast<char>(u);
        ++i;
    }
    if (out.size() > kMaxName) {
        // out[cut] is the first byte dropped. With a three-byte character at 199 to 201, byte 200
        // is a continuation, so cut steps back to 199 and the character goes whole.
        size_t cut = kMaxName;  // not inside a UTF-8 character
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // "." and ".." name no file of their own.
    if (out.empty() || out == "." || out == "..") out = "file";
    return out;
}

// Signatures win over the name: a ".txt" that starts with "%PDF-" is a PDF. A head shorter than a
// signature does not match it.
std::string ShareTypeOf(std::string_view head, std::string_view name) {
    const auto starts = [&](std::string_view magic) {
        return head.substr(0, magic.size()) == magic;
    };
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // RIFF also holds other formats; bytes 4 to 7 are a length, and the format's name follows at
    // 8.
    if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("%PDF-")) return "application/pdf";
    if (EndsWithNoCase(name, ".txt")) return "text/plain";
    return "application/octet-stream";
}

bool IsInlineShareType(std::string_view type) { return type.substr(0, 6) == "image/"; }

std::string SharePath(const CShareInfo& info) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string path = "/share/" + info.strId + "/";
    // Works byte by byte, so "a b.txt" gives "a%20b.txt" and a two-byte character gives two
    // escapes.
    for (unsigned char c : info.strName) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            path += static_cast<char>(c);
        } else {
            path += '%';
            path += kHex[c >> 4];
            path += kHex[c & 15];
        }
    }
    return path;
}

CShareWriter::ERefusal CShareWriter::Begin(const std::string& channel, const std::string& member,
                                           std::string_view name, int64_t nSize) {
    // Has to precede any change to m_info, whose id tells Abort which old part to remove.
    Abort();
    if (nSize < 0 || (g_shareLimit.Get() > 0 && nSize > MiB(g_shareLimit.Get())))
        return ERefusal::kLimit;
    // Such a file would not fit even with all the others removed.
    if (g_shareQuota.Get() > 0 && nSize > MiB(g_shareQuota.Get())) return ERefusal::kQuota;
    std::string id;
    if (!NewId(id)) return ERefusal::kDisk;
    const std::string part = Folder() + id + ".part";
    int fd = platform::OpenRetry(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ERefusal::kDisk;
    // posix_fallocate rejects a length of zero. It returns its error rather than setting errno.
    if (nSize > 0) {
        int err;
        do {
            err = posix_fallocate(fd, 0, nSize);
        } while (err == EINTR);
        // A file system without preallocation still takes the bytes as
        // they come; one that is full refuses now.
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            close(fd);
            unlink(part.c_str());
            return ERefusal::kDisk;
        }
    }
    // Set only after the last refusal, so a refused Begin leaves no upload open.
    m_fd = fd;
    m_nWritten = 0;
    m_strHead.clear();
    m_info = CShareInfo();
    m_info.strId = id;
    m_info.strChannel = channel;
    m_info.strMember = member;
    m_info.strName = CleanShareName(name);
    m_info.nSize = nSize;
    return ERefusal::kNone;
}

bool CShareWriter::Write(std::string_view bytes) {
    if (m_fd < 0 || static_cast<int64_t>(bytes.size()) > Left()) {
        Abort();
        return false;
    }
    // Pieces may be small: after one of 10 bytes the next adds 6, and later ones add nothing.
    if (m_strHead.size() < kHeadBytes)
        m_strHead.append(bytes.substr(0, kHeadBytes - m_strHead.size()));
    if (!platform::WriteAll(m_fd, bytes.data(), bytes.size())) {
        Abort();
        return false;
    }
    m_nWritten += static_cast<int64_t>(bytes.size());
    return true;
}

bool CShareWriter::Finish() {
    if (m_fd < 0 || Left() != 0) {
        Abort();
        return false;
    }
    // A delayed write error can surface here. The descriptor is given up either way, so Abort
    // cannot close it twice.
    if (close(m_fd) != 0) {
        m_fd = -1;
        unlink((Folder() + m_info.strId + ".part").c_str());
        return false;
    }
    // From here Abort does nothing: the failure path below cleans up itself, and the destructor
    // leaves a finished share alone.
    m_fd = -1;
    const std::string base = Folder() + m_info.strId;
    m_info.strType = ShareTypeOf(m_strHead, m_info.strName);
    // Strictly increasing, so that files finished within one millisecond
    // still list (and give way to the quota) in the order they came.
    static int64_t s_nLastMs = 0;
    // With 1000 used last, a clock at 1000, or set back to 990, gives 1001.
    m_info.nTimeMs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count(),
                                       s_nLastMs + 1);
    s_nLastMs = m_info.nTimeMs;
    // The oldest make room before this one counts.
    if (g_shareQuota.Get() > 0) {
        // The new file is not among these, having neither facts nor its final name yet, so its
        // size is added separately. With a quota of 1024 MiB, 1010 used and 20 coming, removing an
        // oldest share of 10 gives 1020 and the loop stops.
        std::vector<CShareInfo> shares = ListShares();
        int64_t nUsed = 0;
        for (const CShareInfo& s : shares) nUsed += s.nSize;
        for (const CShareInfo& s : shares) {
            if (nUsed + m_info.nSize <= MiB(g_shareQuota.Get())) break;
            if (RemoveShare(s.strId)) nUsed -= s.nSize;
        }
    }
    // The facts go first, so the share appears complete at the rename; if they fail, no rename is
    // tried.
    if (!platform::WriteFileAtomic(base + ".inf", FactsText(m_info), 0600) ||
        rename((base + ".part").c_str(), base.c_str()) != 0) {
        unlink((base + ".part").c_str());
        unlink((base + ".inf").c_str());
        return false;
    }
    return true;
}

void CShareWriter::Abort() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
    unlink((Folder() + m_info.strId + ".part").c_str());
}

}  // namespace chat

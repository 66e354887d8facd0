#include "core/Backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "chat/ShareStore.h"
#include "core/MorvalenDoc.h"
#include "core/Settings.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/InstanceLock.h"
#include "web/AccessLog.h"
#include "web/WebSettings.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxName = 255;  // ustar: prefix (155) / name (100)
// The base folder the backup was taken in.
constexpr const char* kOriginName = "origin";

struct CEntry {
    unsigned long long nSize;
    std::string strName, strPath;
};

void Octal(char* field, size_t width, unsigned long long value) {
    snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// A ustar header for a regular file; false when the name does not fit.
bool Header(const std::string& name, unsigned long long size, char (&h)[kBlock]) {
    memset(h, 0, sizeof h);
    std::string prefix, rest = name;
    if (name.size() > 100) {
        size_t cut = name.rfind('/', 155);
        if (cut == std::string::npos || name.size() - cut - 1 > 100) return false;
        prefix = name.substr(0, cut);
        rest = name.substr(cut + 1);
    }
    memcpy(h, rest.data(), rest.size());
    Octal(h + 100, 8, 0600);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, static_cast<unsigned long long>(time(nullptr)));
    h[156] = '0';
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memcpy(h + 345, prefix.data(), prefix.size());
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    return true;
}

// A name that stays inside the folder it is unpacked into.
bool IsSafeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

void AddFolder(const std::string& folder, const std::string& prefix, std::vector<CEntry>& out) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        // The archive is written with the caller's rights (root's, often):
        // a link is followed only to a file inside the folder.
        std::error_code ecReal;
        const fs::path target = fs::canonical(it->path(), ecReal);
        if (ecReal) continue;
        const fs::path inside = target.lexically_relative(real);
        if (inside.empty() || *inside.begin() == "..") continue;
        const std::string rel = it->path().lexically_relative(folder).string();
        out.push_back({static_cast<unsigned long long>(fs::file_size(target, ecReal)), prefix + rel,
                       target.string()});
    }
}

// The finished shares: "<id>" and "<id>.inf" when both are there (a file
// still arriving is "<id>.part"; one just finished may lack its file yet).
void AddShares(const std::string& folder, std::vector<CEntry>& out) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return;
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!chat::IsShareId(name) ||
            !std::binary_search(names.begin(), names.end(), name + ".inf"))
            continue;
        std::vector<CEntry> pair;
        for (const std::string& file : {name, name + ".inf"}) {
            std::error_code ecReal;
            const fs::path path = fs::path(folder) / file;
            if (!fs::is_regular_file(path, ecReal)) break;
            // As for the pages: a link only to a file inside the folder.
            const fs::path target = fs::canonical(path, ecReal);
            if (ecReal) break;
            const fs::path inside = target.lexically_relative(real);
            if (inside.empty() || *inside.begin() == "..") break;
            const auto nSize = fs::file_size(target, ecReal);
            if (ecReal) break;
            pair.push_back(
                {static_cast<unsigned long long>(nSize), "share/" + file, target.string()});
        }
        if (pair.size() == 2) out.insert(out.end(), pair.begin(), pair.end());
    }
}

bool WriteAllBytes(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Gives path to the owner of folder (root's restore into the service's
// folder: the server must read and replace what it finds there).
void OwnLike(const std::string& path, const std::string& folder) {
    struct stat st {};
    if (geteuid() != 0 || stat(folder.c_str(), &st) != 0) return;
    if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0) { /* left to root */
    }
}

// Makes folder and its missing parents, each owned like the first folder
// that existed; made: the folders it made.
bool MakeFolders(const std::string& folder, std::vector<std::string>* made_ = nullptr) {
    std::error_code ec;
    fs::path existing = fs::path(folder);
    while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
    std::vector<fs::path> made;
    for (fs::path p = fs::path(folder); p != existing && !p.empty(); p = p.parent_path())
        made.push_back(p);
    if (!fs::create_directories(folder, ec) && ec) {
        errno = ec.value();
        return false;
    }
    for (const fs::path& p : made) {
        if (made_) made_->push_back(p.string());
        chmod(p.c_str(), 0700);
        OwnLike(p.string(), existing.string());
    }
    return true;
}

// The first of base+name's folders below base, or the file itself, that
// is a link or no folder (file) as its place needs; empty when none is.
std::string LinkOnTheWay(const std::string& base, const std::string& name) {
    for (size_t end = name.find('/');; end = name.find('/', end + 1)) {
        const std::string path = base + name.substr(0, end);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return std::string();  // made afresh
        const bool bFolder = end != std::string::npos;
        if (bFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return path;
        if (!bFolder) return std::string();
    }
}

// The server sections' values that name a folder inside from name the same
// place inside to; channel sections and other values stay byte for byte.
std::string Relocate(const std::string& settings, const std::string& from, const std::string& to) {
    std::string out;
    bool bServer = false;
    size_t start = 0;
    while (start < settings.size()) {
        size_t end = settings.find('\n', start);
        end = end == std::string::npos ? settings.size() : end + 1;
        std::string line = settings.substr(start, end - start);
        start = end;
        const size_t close = line.find(']');
        if (!line.empty() && line[0] == '[' && close != std::string::npos) {
            bServer = IsServerSection(line.substr(1, close - 1));
        } else if (size_t eq = line.find('='); bServer && eq != std::string::npos &&
                                               line.compare(eq + 1, from.size(), from) == 0) {
            line = line.substr(0, eq + 1) + to + line.substr(eq + 1 + from.size());
        }
        out += line;
    }
    return out;
}

}  // namespace

bool BackupListing(CMorvalenDoc& doc, std::string& listing, std::string& why) {
    // What the server holds now goes to disk first: the settings, and the
    // lines of this pass.
    if (!doc.SaveSettings()) {
        why = "the settings could not be saved: " + CMorvalenDoc::GetSettingsFile();
        return false;
    }
    CChannel::FlushLogs();
    FlushAccessLog();
    std::vector<CEntry> entries;
    std::error_code ec;
    const std::string& settings = CMorvalenDoc::GetSettingsFile();
    entries.push_back(
        {static_cast<unsigned long long>(fs::file_size(settings, ec)), "setting.ini", settings});
    if (ec) {
        why = settings + ": " + ec.message();
        return false;
    }
    // The bans as saved at their last change (each change saves them).
    const std::string bans = settings + ".bans";
    if (const auto nSize = fs::file_size(bans, ec); !ec)
        entries.push_back({static_cast<unsigned long long>(nSize), "setting.ini.bans", bans});
    AddFolder(chat::g_chatLogDir.Get(), "chat_log/", entries);
    AddShares(chat::g_shareDir.Get(), entries);
    const std::string base = CMorvalenDoc::GetBaseFolder();
    if (web::g_webRoot.Get() == base + "public_html/")
        AddFolder(web::g_webRoot.Get(), "public_html/", entries);
    if (web::g_systemDir.Get() == base + "system_html/")
        AddFolder(web::g_systemDir.Get(), "system_html/", entries);
    // The settings name folders by absolute paths: a restore elsewhere
    // moves the ones inside this base folder with it.
    listing = "ORIGIN\t" + base + "\n";
    for (const CEntry& e : entries) {
        // Each file by where it really is (a settings file may be a link),
        // so that morvalenctl need follow no link.
        std::error_code ecReal;
        const std::string path = fs::canonical(e.strPath, ecReal).string();
        if (ecReal) continue;
        if (e.strName.find_first_of("\t\n") != std::string::npos ||
            path.find_first_of("\t\n") != std::string::npos)
            continue;  // no file name of ours holds them
        listing += std::to_string(e.nSize) + "\t" + e.strName + "\t" + path + "\n";
    }
    return true;
}

bool WriteBackupArchive(const std::string& listing, const std::string& file, std::string& summary) {
    const std::string temp = file + ".part";
    // Made afresh, never through a link: the caller may be root writing
    // into a folder others can write to.
    unlink(temp.c_str());
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        summary = temp + ": " + strerror(errno);
        return false;
    }
    auto fail = [&](const std::string& why) {
        close(out);
        unlink(temp.c_str());
        summary = why;
        return false;
    };
    size_t nFiles = 0, nLogs = 0, nShares = 0;
    unsigned long long nBytes = 0;
    size_t start = 0;
    std::vector<char> buf(64 * 1024);
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        char h[kBlock];
        if (line.rfind("ORIGIN\t", 0) == 0) {
            const std::string origin = line.substr(7);
            static const char zeros[kBlock] = {};
            if (!Header(kOriginName, origin.size(), h) || !WriteAllBytes(out, h, sizeof h) ||
                !WriteAllBytes(out, origin.data(), origin.size()) ||
                !WriteAllBytes(out, zeros, kBlock - origin.size() % kBlock))
                return fail(temp + ": " + strerror(errno));
            continue;
        }
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) return fail("bad listing: " + line);
        unsigned long long size = strtoull(line.substr(0, t1).c_str(), nullptr, 10);
        std::string name = line.substr(t1 + 1, t2 - t1 - 1), path = line.substr(t2 + 1);
        if (!IsSafeName(name) || name.size() > kMaxName || !Header(name, size, h))
            return fail("cannot store the name " + name);
        // No link (BackupListing names real files) and no FIFO that would wait.
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (in < 0) return fail(path + ": " + strerror(errno));
        struct stat st {};
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(in);
            return fail(path + ": not a regular file");
        }
        bool ok = WriteAllBytes(out, h, sizeof h);
        unsigned long long left = size;
        while (ok && left) {
            ssize_t n = read(in, buf.data(), std::min<unsigned long long>(left, buf.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // shorter than listed: checked below
            ok = WriteAllBytes(out, buf.data(), static_cast<size_t>(n));
            left -= static_cast<unsigned long long>(n);
        }
        close(in);
        if (!ok) return fail(temp + ": " + strerror(errno));
        if (left) return fail(path + " became shorter during the backup");
        static const char zeros[kBlock] = {};
        if (size % kBlock && !WriteAllBytes(out, zeros, kBlock - size % kBlock))
            return fail(temp + ": " + strerror(errno));
        ++nFiles;
        nLogs += name.rfind("chat_log/", 0) == 0;
        nShares += name.rfind("share/", 0) == 0 && !name.ends_with(".inf");
        nBytes += size;
    }
    static const char end[2 * kBlock] = {};
    if (!WriteAllBytes(out, end, sizeof end) || fsync(out) != 0)
        return fail(temp + ": " + strerror(errno));
    close(out);
    if (rename(temp.c_str(), file.c_str()) != 0) {
        unlink(temp.c_str());
        summary = file + ": " + strerror(errno);
        return false;
    }
    summary = "backup " + file + ": " + std::to_string(nFiles) + " files (settings, " +
              std::to_string(nLogs) + " chat logs, " + std::to_string(nShares) + " shares), " +
              std::to_string(nBytes) + " bytes";
    return true;
}

namespace {

// The archive's member read back in bounded pieces from an open archive.
struct CMember {
    std::string strName;
    off_t nAt;
    unsigned long long nSize;
};

bool ReadAt(int fd, char* p, size_t n, off_t at) {
    while (n) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = EIO;  // the archive became shorter
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// Made afresh beside target and renamed over it, so that a reader (or a
// failed restore) never sees half a file and no link is written through.
bool WriteMember(int archive, const CMember& m, const std::string* text,
                 const std::string& target) {
    const std::string temp = target + ".restore";
    unlink(temp.c_str());
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    fchmod(out, 0600);
    bool ok = true;
    if (text) {
        ok = WriteAllBytes(out, text->data(), text->size());
    } else {
        std::vector<char> buf(64 * 1024);
        for (unsigned long long done = 0; ok && done < m.nSize;) {
            const size_t n =
                static_cast<size_t>(std::min<unsigned long long>(buf.size(), m.nSize - done));
            ok = ReadAt(archive, buf.data(), n, m.nAt + static_cast<off_t>(done)) &&
                 WriteAllBytes(out, buf.data(), n);
            done += n;
        }
    }
    ok = fsync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
    if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return false;
    }
    // The rename itself durable.
    const std::string folder = target.substr(0, target.rfind('/') + 1);
    if (int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace

int RunRestore(const std::string& archive, const std::string& settingsFile) {
    auto refuse = [](const std::string& why) {
        fprintf(stderr, "morvalend: restore: %s\n", why.c_str());
        return 1;
    };
    // Not blocking on a FIFO, nor reading a device: only a regular file is
    // an archive.
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return refuse(archive + ": " + strerror(errno));
    struct CCloser {
        int fd;
        ~CCloser() { close(fd); }
    } closer{fd};
    struct stat ast {};
    if (fstat(fd, &ast) != 0) return refuse(archive + ": " + strerror(errno));
    if (!S_ISREG(ast.st_mode)) return refuse(archive + " is not a regular file");
    const unsigned long long nArchive = static_cast<unsigned long long>(ast.st_size);

    // The headers first, the data skipped: it is copied once every target
    // has been checked.
    std::vector<CMember> files;
    for (unsigned long long at = 0; at + kBlock <= nArchive;) {
        char h[kBlock];
        if (!ReadAt(fd, h, kBlock, static_cast<off_t>(at)))
            return refuse(archive + ": " + strerror(errno));
        if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;
        unsigned sum = 0;
        for (size_t i = 0; i < kBlock; ++i)
            sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
        if (memcmp(h + 257, "ustar", 5) != 0 ||
            strtoul(std::string(h + 148, 8).c_str(), nullptr, 8) != sum)
            return refuse(archive + " is no backup archive (a bad header at byte " +
                          std::to_string(at) + ")");
        std::string name(h, strnlen(h, 100)), prefix(h + 345, strnlen(h + 345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
        const unsigned long long size = strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        at += kBlock;
        if (size > nArchive - at) return refuse(archive + " is cut short");
        if (h[156] == '0' || h[156] == '\0') {
            if (!IsSafeName(name)) return refuse("refused the name " + name);
            files.push_back({name, static_cast<off_t>(at), size});
        }
        at += (size + kBlock - 1) / kBlock * kBlock;
    }
    // The two small members are read whole; a settings file of this size
    // is no settings file of ours.
    constexpr unsigned long long kMaxSettings = 64ull << 20;
    const CMember* pSettings = nullptr;
    std::string origin;
    for (const CMember& f : files) {
        if (f.strName == "setting.ini") pSettings = &f;
        if (f.strName == kOriginName && f.nSize < 4096) {
            origin.resize(f.nSize);
            if (!ReadAt(fd, origin.data(), origin.size(), f.nAt))
                return refuse(archive + ": " + strerror(errno));
        }
    }
    if (!pSettings) return refuse(archive + " holds no setting.ini");
    if (pSettings->nSize > kMaxSettings) return refuse(archive + ": setting.ini is too large");
    std::string settings(pSettings->nSize, '\0');
    if (!ReadAt(fd, settings.data(), settings.size(), pSettings->nAt))
        return refuse(archive + ": " + strerror(errno));

    platform::CInstanceLock lock;
    if (platform::PathExists(settingsFile))
        return refuse(settingsFile + " exists: a restore goes into an empty state folder");
    CMorvalenDoc::SetSettingsFile(settingsFile);
    const std::string base = CMorvalenDoc::GetBaseFolder();
    if (!MakeFolders(base)) return refuse(base + ": " + strerror(errno));
    if (!lock.Acquire(settingsFile))
        return refuse(lock.IsHeldByOther() ? "a server runs on " + settingsFile
                                           : settingsFile + ".lock: " + strerror(lock.GetError()));
    // Where the restored settings keep their chat logs and shares.
    if (!origin.empty() && origin != base) settings = Relocate(settings, origin, base);
    platform::CIniFile ini;
    ini.Parse(settings);
    const platform::CSettingValues values = ReadServerSettings(ini, base, false);
    const std::string chatLogs = chat::g_chatLogDir.In(values);
    const std::string shares = chat::g_shareDir.In(values);

    // Every target first: a restore that would meet a file writes nothing,
    // and the settings file, whose presence marks a restored folder, last.
    std::vector<std::pair<const CMember*, std::string>> targets;
    for (const CMember& f : files) {
        std::string target;
        const bool bLog = f.strName.rfind("chat_log/", 0) == 0;
        const bool bShare = f.strName.rfind("share/", 0) == 0;
        if (bLog)
            target = chatLogs + f.strName.substr(9);
        else if (bShare) {
            const std::string file = f.strName.substr(6);
            if (!chat::IsShareId(file.substr(0, 32)) ||
                (file.size() != 32 && file.substr(32) != ".inf"))
                return refuse("refused the name " + f.strName);
            target = shares + file;
        } else if (f.strName.rfind("public_html/", 0) == 0 ||
                   f.strName.rfind("system_html/", 0) == 0)
            target = base + f.strName;
        else if (f.strName == "setting.ini.bans")
            target = settingsFile + ".bans";
        else
            continue;
        // A folder without settings holds at most the sample pages a first
        // start copied: the archive's pages replace them. A chat log or a
        // share is never written over.
        struct stat st {};
        if ((bLog || bShare) && lstat(target.c_str(), &st) == 0)
            return refuse(target + " exists: nothing restored");
        // A page, or a folder on its way, that is a link is not written
        // through: whoever owns the folder could aim it at any file of root's.
        if (!bLog && !bShare)
            if (std::string link = LinkOnTheWay(base, f.strName); !link.empty())
                return refuse(link + " is a link or in the way: nothing restored");
        targets.emplace_back(&f, target);
    }
    targets.emplace_back(pSettings, settingsFile);
    size_t nLogs = 0, nShares = 0;
    std::vector<std::string> written, folders;
    for (const auto& [pFile, target] : targets) {
        const std::string folder = target.substr(0, target.rfind('/') + 1);
        const bool bSettings = pFile == pSettings;
        struct stat st {};
        const bool bNew = lstat(target.c_str(), &st) != 0;
        if (!MakeFolders(folder, &folders) ||
            !WriteMember(fd, *pFile, bSettings ? &settings : nullptr, target)) {
            const std::string why = target + ": " + strerror(errno);
            // Nothing half restored: the files this restore made go again (a
            // sample page it replaced stays replaced).
            for (const std::string& done : written) unlink(done.c_str());
            std::sort(
                folders.begin(), folders.end(),
                [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
            for (const std::string& made : folders) rmdir(made.c_str());
            return refuse(why + ": nothing restored");
        }
        if (bNew) written.push_back(target);
        OwnLike(target, folder);
        nLogs += pFile->strName.rfind("chat_log/", 0) == 0;
        nShares += pFile->strName.rfind("share/", 0) == 0 && !pFile->strName.ends_with(".inf");
    }
    printf("restored %s into %s: %zu files (settings, %zu chat logs, %zu shares)\n",
           archive.c_str(), base.c_str(), targets.size(), nLogs, nShares);
    return 0;
}

#include "core/Backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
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
// that existed.
bool MakeFolders(const std::string& folder) {
    std::error_code ec;
    fs::path existing = fs::path(folder);
    while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
    std::vector<fs::path> made;
    for (fs::path p = fs::path(folder); p != existing && !p.empty(); p = p.parent_path())
        made.push_back(p);
    if (!fs::create_directories(folder, ec) && ec) return false;
    for (const fs::path& p : made) {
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
    size_t nFiles = 0, nLogs = 0;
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
              std::to_string(nLogs) + " chat logs), " + std::to_string(nBytes) + " bytes";
    return true;
}

int RunRestore(const std::string& archive, const std::string& settingsFile) {
    auto refuse = [](const std::string& why) {
        fprintf(stderr, "morvalend: restore: %s\n", why.c_str());
        return 1;
    };
    std::string bytes;
    if (!platform::ReadWholeFile(archive, bytes)) return refuse(archive + ": " + strerror(errno));
    struct CFile {
        std::string strName;
        size_t nAt, nSize;
    };
    std::vector<CFile> files;
    for (size_t at = 0; at + kBlock <= bytes.size();) {
        const char* h = bytes.data() + at;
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
        const size_t size = strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        at += kBlock;
        if (size > bytes.size() - at) return refuse(archive + " is cut short");
        if (h[156] == '0' || h[156] == '\0') {
            if (!IsSafeName(name)) return refuse("refused the name " + name);
            files.push_back({name, at, size});
        }
        at += (size + kBlock - 1) / kBlock * kBlock;
    }
    const CFile* pSettings = nullptr;
    std::string origin;
    for (const CFile& f : files) {
        if (f.strName == "setting.ini") pSettings = &f;
        if (f.strName == kOriginName) origin = bytes.substr(f.nAt, f.nSize);
    }
    if (!pSettings) return refuse(archive + " holds no setting.ini");

    platform::CInstanceLock lock;
    if (platform::PathExists(settingsFile))
        return refuse(settingsFile + " exists: a restore goes into an empty state folder");
    CMorvalenDoc::SetSettingsFile(settingsFile);
    const std::string base = CMorvalenDoc::GetBaseFolder();
    if (!MakeFolders(base)) return refuse(base + ": " + strerror(errno));
    if (!lock.Acquire(settingsFile))
        return refuse(lock.IsHeldByOther() ? "a server runs on " + settingsFile
                                           : settingsFile + ".lock: " + strerror(lock.GetError()));
    // Where the restored settings keep their chat logs.
    std::string settings = bytes.substr(pSettings->nAt, pSettings->nSize);
    if (!origin.empty() && origin != base) settings = Relocate(settings, origin, base);
    platform::CIniFile ini;
    ini.Parse(settings);
    ReadServerSettings(ini, base, false);
    const std::string chatLogs = chat::g_chatLogDir.Get();

    // Every target first: a restore that would meet a file writes nothing,
    // and the settings file, whose presence marks a restored folder, last.
    std::vector<std::pair<const CFile*, std::string>> targets;
    for (const CFile& f : files) {
        std::string target;
        if (f.strName.rfind("chat_log/", 0) == 0)
            target = chatLogs + f.strName.substr(9);
        else if (f.strName.rfind("public_html/", 0) == 0 || f.strName.rfind("system_html/", 0) == 0)
            target = base + f.strName;
        else if (f.strName == "setting.ini.bans")
            target = settingsFile + ".bans";
        else
            continue;
        // A folder without settings holds at most the sample pages a first
        // start copied: the archive's pages replace them. A chat log is
        // never written over.
        if (f.strName.rfind("chat_log/", 0) == 0 && platform::PathExists(target))
            return refuse(target + " exists: nothing restored");
        // A page, or a folder on its way, that is a link is not written
        // through: whoever owns the folder could aim it at any file of root's.
        if (f.strName.rfind("chat_log/", 0) != 0)
            if (std::string link = LinkOnTheWay(base, f.strName); !link.empty())
                return refuse(link + " is a link or in the way: nothing restored");
        targets.emplace_back(&f, target);
    }
    targets.emplace_back(pSettings, settingsFile);
    size_t nLogs = 0;
    for (const auto& [pFile, target] : targets) {
        const std::string folder = target.substr(0, target.rfind('/') + 1);
        if (!MakeFolders(folder)) return refuse(folder + ": " + strerror(errno));
        const bool bSettings = pFile == pSettings;
        if (!platform::WriteFileAtomic(
                target, bSettings ? settings : bytes.substr(pFile->nAt, pFile->nSize), 0600))
            return refuse(target + ": " + strerror(errno));
        OwnLike(target, folder);
        nLogs += pFile->strName.rfind("chat_log/", 0) == 0;
    }
    printf("restored %s into %s: %zu files (settings, %zu chat logs)\n", archive.c_str(),
           base.c_str(), targets.size(), nLogs);
    return 0;
}

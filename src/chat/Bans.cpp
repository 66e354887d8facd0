/*
 * Keeps the bans on names and addresses in memory and in a text file, and tells whether one of
 * them covers a login. Open reads the file and fixes its path; Add, Remove and Expire change the
 * list and have Save write it out whole. Add and Remove undo their change when saving fails, so
 * memory and file agree. A failed Open blocks saving until a later one succeeds. Lookups skip bans
 * that have run out, so they don't depend on Expire having been called.
 */
#include "chat/Bans.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/Files.h"

namespace chat {

namespace {

// Written anew by every Save, so other "#" lines added by hand last only until the next change.
constexpr const char* kHeader =
    "# Bans of morvalend, kept by morvalenctl ban/unban; one a line:\n"
    "# kind, channel (empty: all), target, until (0: no end), since, who, reason\n";

// A tab or newline inside a value would split its field or line, so control characters become "%"
// and two hex digits: a tab is "%09". "%" itself becomes "%25", which keeps Unescape exact. Bytes
// from 0x80 up pass through as UTF-8.
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            static const char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Escape writes capitals only, but small letters are read too; -1 means no hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: in "a%41" the last one is at index 3 of 4 and passes, while
        // "a%4" is refused. 4 and 1 then join to 0x41, "A".
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]);
        const int lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

// Shift_JIS in memory, UTF-8 in the file, so that the file reads as text.
std::string ToFile(const std::string& sjis) { return Escape(Cp932ToUtf8Lossy(sjis)); }

// Undoes ToFile in reverse order. False for a broken escape or for text that can't be converted to
// Shift_JIS.
bool FromFile(const std::string& field, std::string& sjis) {
    std::string utf8;
    return Unescape(field, utf8) && Utf8ToCp932(utf8, sjis);
}

// Empty fields are kept, since an empty channel means all: "name\t\tbob" gives three fields. For
// the last one tab is npos, and substr stops at the end of the line.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Digits only, so no sign. At most 18 of them, which always fit a long long and can't overflow it.
bool ParseNumber(const std::string& text, long long& out) {
    if (text.empty() || text.size() > 18) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// What makes two bans the same: times, author and reason don't count. A ban for all channels and
// one for a single channel are separate entries.
bool Same(const CBan& a, CBan::EKind eKind, const std::string& channel, const std::string& target) {
    return a.eKind == eKind && a.strChannel == channel && a.strTarget == target;
}

}  // namespace

long long CBanList::Now() { return static_cast<long long>(time(nullptr)); }

// Gives each address one spelling, so that bans compare as plain strings: "0:0:0:0:0:0:0:1"
// becomes "::1". An empty result means the text is no address.
std::string CBanList::NormalAddress(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1)
        return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return "";
    in6_addr a;
    memcpy(&a, buf, sizeof a);
    // An IPv4 client on an IPv6 socket shows up in mapped form; its last 4 of 16 bytes are the
    // IPv4 address, so a ban on the plain form matches it.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return inet_ntop(AF_INET, buf + 12, out, sizeof out) ? out : "";
    return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
}

bool CBanList::Open(const std::string& path, std::string& why) {
    // A file that cannot be read leaves the bans in force as they were
    // (none at start), and none is saved over it until it reads again.
    m_bWritable = false;
    std::string bytes;
    if (!platform::ReadWholeFile(path, bytes)) {
        // No file yet is an empty list, and the first Save may create it.
        if (errno == ENOENT || !platform::PathExists(path)) {
            m_strPath = path;
            m_bans.clear();
            m_bWritable = true;
            return true;
        }
        why = std::string(strerror(errno));
        // The path is kept on failure too: Save needs it to refuse, as an empty path would let it
        // report success.
        m_strPath = path;
        return false;
    }
    m_strPath = path;
    std::vector<CBan> bans;
    size_t start = 0;
    int nLine = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        // Comments and empty lines count as well, so the number in the message is the one an
        // editor shows.
        ++nLine;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = SplitTabs(line);
        CBan ban;
        bool ok = f.size() == 7 && (f[0] == "name" || f[0] == "address") &&
                  FromFile(f[1], ban.strChannel) && FromFile(f[2], ban.strTarget) &&
                  !ban.strTarget.empty() && ParseNumber(f[3], ban.tUntil) &&
                  ParseNumber(f[4], ban.tSince) && Unescape(f[5], ban.strWho) &&
                  FromFile(f[6], ban.strReason);
        if (ok) {
            ban.eKind = f[0] == "name" ? CBan::EKind::kName : CBan::EKind::kAddress;
            if (ban.eKind == CBan::EKind::kAddress) {
                // A file edited by hand may spell an address differently; Find would never match
                // it unnormalised.
                ban.strTarget = NormalAddress(ban.strTarget);
                ok = !ban.strTarget.empty();
            }
        }
        if (!ok) {
            // One bad line refuses the whole file. The bans read so far sit in a local list, so
            // those in force stay untouched.
            why = "line " + std::to_string(nLine) + " is not a ban";
            return false;
        }
        bans.push_back(std::move(ban));
    }
    m_bans = std::move(bans);
    m_bWritable = true;
    return true;
}

bool CBanList::Save(std::string& why) {
    if (m_strPath.empty()) return true;  // a list of the tests, in memory
    if (!m_bWritable) {
        why = m_strPath + " could not be read at start, so it is not written over";
        return false;
    }
    std::string text = kHeader;
    for (const CBan& b : m_bans)
        text += std::string(b.eKind == CBan::EKind::kName ? "name" : "address") + "\t" +
                ToFile(b.strChannel) + "\t" + ToFile(b.strTarget) + "\t" +
                std::to_string(b.tUntil) + "\t" + std::to_string(b.tSince) + "\t" +
                Escape(b.strWho) + "\t" + ToFile(b.strReason) + "\n";
    // Mode 0600 keeps names, addresses and reasons readable by the owner only.
    if (platform::WriteFileAtomic(m_strPath, text, 0600)) return true;
    why = "cannot save " + m_strPath + ": " + strerror(errno);
    return false;
}

// A ban that is already there is replaced in its place, which is how its end or reason changes. An
// address target must already be in NormalAddress form, because Find compares it with that.
bool CBanList::Add(const CBan& ban, std::string& why) {
    const std::vector<CBan> before = m_bans;
    auto it = std::find_if(m_bans.begin(), m_bans.end(), [&](const CBan& b) {
        return Same(b, ban.eKind, ban.strChannel, ban.strTarget);
    });
    if (it != m_bans.end())
        *it = ban;
    else
        m_bans.push_back(ban);
    if (Save(why)) return true;
    m_bans = before;
    return false;
}

// False has two meanings: with bFound false there was no such ban and why is untouched; with
// bFound true the save failed and the ban is back.
bool CBanList::Remove(CBan::EKind eKind, const std::string& channel, const std::string& target,
                      bool& bFound, std::string& why) {
    auto it = std::find_if(m_bans.begin(), m_bans.end(),
                           [&](const CBan& b) { return Same(b, eKind, channel, target); });
    bFound = it != m_bans.end();
    if (!bFound) return false;
    const CBan removed = *it;
    const size_t at = static_cast<size_t>(it - m_bans.begin());
    m_bans.erase(it);
    if (Save(why)) return true;
    // Back at its old index, since Find returns the first match and the order therefore matters.
    m_bans.insert(m_bans.begin() + static_cast<std::ptrdiff_t>(at), removed);
    return false;
}

// Returns the bans it took out. One whose end equals now has run out; 0 never does. The partition
// is stable, so the rest keep their order, and with nothing to remove the file isn't written.
std::vector<CBan> CBanList::Expire() {
    const long long now = Now();
    std::vector<CBan> gone;
    auto keep = std::stable_partition(m_bans.begin(), m_bans.end(), [now](const CBan& b) {
        return b.tUntil == 0 || b.tUntil > now;
    });
    if (keep == m_bans.end()) return gone;
    gone.assign(keep, m_bans.end());
    m_bans.erase(keep, m_bans.end());
    std::string why;
    Save(why);  // an expired ban that stays in the file counts for nothing
    return gone;
}

std::vector<CBan> CBanList::List() const {
    const long long now = Now();
    std::vector<CBan> out;
    for (const CBan& b : m_bans)
        if (b.tUntil == 0 || b.tUntil > now) out.push_back(b);
    return out;
}

// The first ban in force that covers the channel and matches wins. The pointer leads into the
// list, so it must not be kept across a change to it.
const CBan* CBanList::Find(const std::string& channel, const std::string& name,
                           const std::string& address) {
    const long long now = Now();
    // Empty when address is none; address bans are then skipped and only names can match.
    const std::string normal = NormalAddress(address);
    for (const CBan& b : m_bans) {
        if ((b.tUntil != 0 && b.tUntil <= now) || !b.Covers(channel)) continue;
        if (b.eKind == CBan::EKind::kName ? b.strTarget == name
                                          : !normal.empty() && b.strTarget == normal)
            return &b;
    }
    return nullptr;
}

const CBan* CBanList::FindName(const std::string& channel, const std::string& name) {
    return Find(channel, name, "");
}

// The one list that the whole process shares, built on the first call. It stays in memory only
// until Open gives it a path.
CBanList& Bans() {
    static CBanList list;
    return list;
}

}  // namespace chat

// The bans an operator set: a member name or a peer address kept out of one
// channel or of all, for a time or for good. LOGIN and a rename look here;
// the control socket adds, lists and lifts them. A ban that has run out no
// longer counts, and the expiry (core) takes it out of the file.
//
// The list lives in its own file beside the settings file (FILE.bans), one
// ban a line, saved whole (atomically) after each change, so that bans
// survive a restart while the settings file stays the operator's. Lines:
//   kind TAB channel TAB target TAB until TAB since TAB who TAB reason
// kind is "name" or "address"; channel is empty for every channel; until
// and since are seconds since 1970 (until 0: no end); text fields are
// UTF-8 with '%', TAB, CR, LF and other control bytes as %XX.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace chat {

struct CBan {
    enum class EKind : unsigned char { kName, kAddress };
    EKind eKind = EKind::kName;
    std::string strChannel;  // Shift_JIS; empty: every channel
    std::string strTarget;   // a name (Shift_JIS) or an address as PeerAddr gives it
    long long tUntil = 0;    // 0: until lifted
    long long tSince = 0;
    std::string strWho;     // who set it (the audit's words)
    std::string strReason;  // Shift_JIS, may be empty

    bool Covers(const std::string& channel) const {
        return strChannel.empty() || strChannel == channel;
    }
};

class CBanList {
public:
    // Reads path (a missing file is an empty list) and saves there from then
    // on; again at a reload. False with why when the file is there but
    // cannot be read: the bans in force stay as they were (none at start)
    // and nothing is saved over the file until it reads again.
    bool Open(const std::string& path, std::string& why);
    const std::string& Path() const { return m_strPath; }

    // Adds or replaces the ban of the same kind, channel and target. False
    // with why when the file cannot be saved (the change is undone).
    bool Add(const CBan& ban, std::string& why);
    // Lifts the ban of that kind, channel and target; false when none
    // (bFound false) or when the file cannot be saved (why set).
    bool Remove(CBan::EKind eKind, const std::string& channel, const std::string& target,
                bool& bFound, std::string& why);

    // The ban that keeps name or address out of channel now, or null.
    const CBan* Find(const std::string& channel, const std::string& name,
                     const std::string& address);
    const CBan* FindName(const std::string& channel, const std::string& name);

    // The bans in force, in the order they were set.
    std::vector<CBan> List() const;

    // Drops the bans that ran out by now; they are handed to the caller
    // (for the audit) and the file is saved without them. Until then a
    // ban that ran out counts for nothing but stays in the file.
    std::vector<CBan> Expire();

    // The address as PeerAddr writes it ("::ffff:1.2.3.4" as 1.2.3.4);
    // empty when text is no address.
    static std::string NormalAddress(const std::string& text);

    // The clock the bans are measured by: seconds since 1970.
    static long long Now();

private:
    bool Save(std::string& why);
    std::string m_strPath;
    bool m_bWritable = false;
    std::vector<CBan> m_bans;
};

// The server's one list.
CBanList& Bans();

}  // namespace chat

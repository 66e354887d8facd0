// The chat service's channels, by value in creation order, and their
// sections in the settings file: every section that is not the server's own
// (Settings.h) is a channel, with its message in "MSG" (line breaks as
// "<BR>") and its password digest in "PASS".
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "chat/Channel.h"

namespace platform {
class CIniFile;
}

// One channel section as the file holds it (message with CR LF breaks).
struct CChannelSection {
    std::string strName;
    std::string strMessage;
    std::string strPassword;
};

class CChannelRegistry {
public:
    // pHost is what new channels are made with.
    explicit CChannelRegistry(IChatHost* pHost) : m_pHost(pHost) {}

    CChannel* FindChannel(const std::string& name);
    // Name and whether a password is set, in creation order.
    void GetChannelList(std::vector<std::pair<std::string, bool>>& list);
    // False (and nothing added) when the name is taken.
    bool AddChannel(const CChannel& channel);
    void RemoveChannel(const std::string& name);
    // False (nothing changed) when no channel has oldName or another has
    // newName. The chat log file keeps its name (SIGHUP starts one under
    // the new name).
    bool RenameChannel(const std::string& oldName, const std::string& newName);

    // The channel sections of a file in file order, the first of a name only.
    static std::vector<CChannelSection> ReadSections(const platform::CIniFile& ini);

    void LoadChannels(const platform::CIniFile& ini);
    void SaveChannels(platform::CIniFile& ini) const;

    // The channels in creation order: each may change, the list only
    // through the calls above.
    struct CChannels {
        std::list<CChannel>::iterator first, last;
        std::list<CChannel>::iterator begin() const { return first; }
        std::list<CChannel>::iterator end() const { return last; }
    };
    CChannels Channels() { return {m_channels.begin(), m_channels.end()}; }
    const std::list<CChannel>& Channels() const { return m_channels; }

private:
    std::list<CChannel> m_channels;
    IChatHost* m_pHost;
};

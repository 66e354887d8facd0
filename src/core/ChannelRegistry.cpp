#include "core/ChannelRegistry.h"

#include <string_view>

#include "core/Settings.h"
#include "platform/IniFile.h"

namespace {

std::string BreaksFromFile(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t pos = 0;;) {
        size_t br = value.find("<BR>", pos);
        out.append(value.substr(pos, br - pos));
        if (br == std::string_view::npos) return out;
        out += "\r\n";
        pos = br + 4;
    }
}

// A lone LF is a line break too: written raw it would end the value there
// and turn the rest of the message into lines of the file. A lone CR reads
// back as it was and stays.
std::string BreaksToFile(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
            out += "<BR>";
            ++i;
        } else if (message[i] == '\n') {
            out += "<BR>";
        } else {
            out += message[i];
        }
    }
    return out;
}

}  // namespace

CChannel* CChannelRegistry::FindChannel(const std::string& name) {
    for (CChannel& c : m_channels)
        if (c.Name() == name) return &c;
    return nullptr;
}

void CChannelRegistry::GetChannelList(std::vector<std::pair<std::string, bool>>& list) {
    for (const CChannel& c : m_channels) list.emplace_back(c.Name(), !c.Password().empty());
}

bool CChannelRegistry::AddChannel(const CChannel& channel) {
    if (FindChannel(channel.Name())) return false;
    m_channels.push_back(channel);
    return true;
}

void CChannelRegistry::RemoveChannel(const std::string& name) {
    for (auto it = m_channels.begin(); it != m_channels.end(); ++it) {
        if (it->Name() == name) {
            m_channels.erase(it);
            return;
        }
    }
}

bool CChannelRegistry::RenameChannel(const std::string& oldName, const std::string& newName) {
    CChannel* pChannel = FindChannel(oldName);
    if (!pChannel) return false;
    if (oldName == newName) return true;
    if (FindChannel(newName)) return false;
    // The log file keeps its name: a member's download after the rename
    // still holds what was said before it.
    pChannel->SetName(newName);
    return true;
}

// The section list is read whole: no bound on how many channels load.
std::vector<CChannelSection> CChannelRegistry::ReadSections(const platform::CIniFile& ini) {
    std::vector<CChannelSection> out;
    for (const std::string& name : ini.SectionNames()) {
        // An empty name is never a channel; the sections after it still are.
        if (name.empty() || IsServerSection(name)) continue;
        bool bSeen = false;
        for (const CChannelSection& s : out) bSeen = bSeen || s.strName == name;
        if (bSeen) continue;
        out.push_back({name, BreaksFromFile(ini.GetString(name, "MSG", "")),
                       ini.GetString(name, "PASS", "")});
    }
    return out;
}

void CChannelRegistry::LoadChannels(const platform::CIniFile& ini) {
    for (const CChannelSection& s : ReadSections(ini)) {
        CChannel channel(s.strName, m_pHost);
        channel.SetMessage(s.strMessage);
        channel.SetPassword(s.strPassword);
        AddChannel(channel);
    }
}

void CChannelRegistry::SaveChannels(platform::CIniFile& ini) const {
    for (const CChannel& c : m_channels) {
        ini.SetString(c.Name(), "MSG", BreaksToFile(c.Message()));
        ini.SetString(c.Name(), "PASS", c.Password());
    }
}

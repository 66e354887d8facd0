// The channel registry of the chat service and its persistence.
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "platform/IniFile.h"

CChannel* CMorvalenDoc::FindChannel(const std::string& name) {
    for (CChannel& c : m_pChatService->m_channels)
        if (c.m_strName == name) return &c;
    return nullptr;
}

void CMorvalenDoc::GetChannelList(std::vector<std::pair<std::string, bool>>& list) {
    for (CChannel& c : m_pChatService->m_channels)
        list.emplace_back(c.m_strName, !c.m_strPassword.empty());
}

bool CMorvalenDoc::AddChannel(const CChannel& channel) {
    if (FindChannel(channel.m_strName)) return false;
    m_pChatService->m_channels.push_back(channel);
    return true;
}

void CMorvalenDoc::RemoveChannel(const std::string& name) {
    auto& channels = m_pChatService->m_channels;
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        if (it->m_strName == name) {
            channels.erase(it);
            return;
        }
    }
}

void CChatService::LoadChannels(const platform::CIniFile&) {}
void CChatService::SaveChannels(platform::CIniFile&) const {}

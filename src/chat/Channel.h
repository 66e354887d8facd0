// One chat room: settings, members, history ring and chat-log file.
#pragma once

#include <string>

class CMorvalenDoc;

class CChannel {
public:
    CChannel(const std::string& name, CMorvalenDoc* pDoc) : m_strName(name), m_pDoc(pDoc) {}
    virtual ~CChannel() = default;

    std::string m_strName;
    std::string m_strPassword;
    std::string m_strMessage;
    CMorvalenDoc* m_pDoc;
};

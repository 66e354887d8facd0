#include "core/MorvalenDoc.h"

#include <cerrno>
#include <cstdio>

#include "chat/Channel.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "core/Strings.h"
#include "net/ListenSocket.h"
#include "platform/IniFile.h"
#include "platform/Memory.h"
#include "platform/ServiceNotify.h"
#include "web/AccessLog.h"

namespace {
std::string g_settingsFile;

std::string FormatPort(const char* format, int port) {
    char buf[512];
    snprintf(buf, sizeof buf, format, port);
    return buf;
}
}  // namespace

void CMorvalenDoc::SetSettingsFile(const std::string& path) { g_settingsFile = path; }
const std::string& CMorvalenDoc::GetSettingsFile() { return g_settingsFile; }

std::string CMorvalenDoc::GetBaseFolder() {
    size_t slash = g_settingsFile.rfind('/');
    return slash == std::string::npos ? std::string("./") : g_settingsFile.substr(0, slash + 1);
}

CMorvalenDoc::CMorvalenDoc() {
    m_pChatService = new CChatService(this);
    m_pWebService = new CWebService(this);
}

CMorvalenDoc::~CMorvalenDoc() {
    delete m_pChatListener;
    delete m_pWebListener;
    m_pChatListener = m_pWebListener = nullptr;
    CloseAccessLog();
    // Chat first: its channels log their members off.
    delete m_pChatService;
    m_pChatService = nullptr;
    delete m_pWebService;
    m_pWebService = nullptr;
}

void CMorvalenDoc::Initialize() {
    if (m_bInitialized) return;
    m_bInitialized = true;
    LoadSettings();
    StartWebServer();
    StartChatServer();
}

void CMorvalenDoc::Close() {
    StopChatServer();
    StopWebServer();
    SaveSettings();
}

void CMorvalenDoc::LoadSettings() {
    platform::CIniFile ini;
    ini.Load(GetSettingsFile());
    ReadServerSettings(ini, GetBaseFolder(), *this);
    m_pChatService->LoadChannels(ini);
}

void CMorvalenDoc::SaveSettings() {
    platform::CIniFile ini;
    WriteServerSettings(*this, ini);
    m_pChatService->SaveChannels(ini);
    ini.SaveAtomic(GetSettingsFile());
}

CListenSocket* CMorvalenDoc::OpenListener(CService* pService, int nPort, bool bWeb) {
    auto* pListener = new CListenSocket(pService);
    bool bCreated = pListener->Create(nPort);
    bool bListening = bCreated && pListener->Listen(CListenSocket::kBacklog);
    if (bCreated && bWeb) OpenAccessLog(m_strHttpLogDir);
    if (bListening && pListener->AsyncSelect(CListenSocket::FD_ACCEPT)) return pListener;
    int err = pListener->GetLastError();
    if (m_pUI) {
        if (err == EADDRINUSE)
            m_pUI->ShowMessage(core::IDS_PORT_IN_USE, FormatPort(core::kMsgPortInUse, nPort),
                               MessageIcon::Warning);
        else
            m_pUI->ShowMessage(core::IDS_LISTEN_FAILED, FormatPort(core::kMsgListenFailed, nPort),
                               MessageIcon::Warning);
    }
    delete pListener;
    return nullptr;
}

void CMorvalenDoc::StartWebServer() {
    StopWebServer();
    m_pWebListener = OpenListener(m_pWebService, m_nWebPort, true);
    UpdateStatusText();
}

void CMorvalenDoc::StopWebServer() {
    if (!m_pWebListener) return;
    m_pWebListener->Close();
    CloseAccessLog();
    delete m_pWebListener;
    m_pWebListener = nullptr;
    UpdateStatusText();
}

void CMorvalenDoc::StartChatServer() {
    StopChatServer();
    m_pChatListener = OpenListener(m_pChatService, m_nChatPort, false);
    UpdateStatusText();
}

void CMorvalenDoc::StopChatServer() {
    if (m_pChatListener) {
        m_pChatListener->Close();
        delete m_pChatListener;
        m_pChatListener = nullptr;
        UpdateStatusText();
    }
    m_pChatService->CloseAllAfterSend();
}

void CMorvalenDoc::OnChatServer() {
    if (m_pChatListener)
        StopChatServer();
    else
        StartChatServer();
}

void CMorvalenDoc::OnWebServer() {
    if (m_pWebListener)
        StopWebServer();
    else
        StartWebServer();
}

std::string CMorvalenDoc::GetStatusText() const {
    char buf[128];
    snprintf(buf, sizeof buf, core::kCaptionFormat, m_pWebListener ? core::kRunning : core::kStopped,
             m_pChatListener ? core::kRunning : core::kStopped);
    return buf;
}

void CMorvalenDoc::UpdateStatusText() {
    std::string text = GetStatusText();
    if (m_pUI) m_pUI->SetCaption(text);
    // A supervising service manager shows it too (once per change: the
    // window program calls this again whenever its view is activated).
    if (text != m_strReportedStatus) {
        m_strReportedStatus = text;
        platform::NotifyServiceStatus(text);
    }
}

void CMorvalenDoc::ConnectionClosed(CLineSocket* pConn) {
    m_pChatService->RemoveConnection(pConn);
    m_pWebService->RemoveConnection(pConn);
    // The last connection gone: what the busy time left free goes back.
    if (m_pChatService->m_connections.empty() && m_pWebService->m_connections.empty())
        platform::ReleaseFreeMemorySoon();
}

void CMorvalenDoc::UpdateAllViews(CChannel* pHint) {
    if (m_pUI) m_pUI->UpdateViews(pHint);
}

CChannel* CMorvalenDoc::FindChannel(const std::string& name) {
    return m_pChatService->FindChannel(name);
}

void CMorvalenDoc::GetChannelList(std::vector<std::pair<std::string, bool>>& list) {
    m_pChatService->GetChannelList(list);
}

bool CMorvalenDoc::AddChannel(const CChannel& channel) {
    return m_pChatService->AddChannel(channel);
}

void CMorvalenDoc::RemoveChannel(const std::string& name) { m_pChatService->RemoveChannel(name); }

#include "core/MorvalenDoc.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/Channel.h"
#include "chat/DoorSocket.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "core/Strings.h"
#include "net/ListenSocket.h"
#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Memory.h"
#include "platform/ServiceNotify.h"
#include "web/AccessLog.h"
#include "web/FileCache.h"

namespace {
std::string g_settingsFile;

template <typename... Args>
std::string FormatText(const char* format, Args... args) {
    int n = snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}
}  // namespace

void CMorvalenDoc::SetSettingsFile(const std::string& path) { g_settingsFile = path; }
const std::string& CMorvalenDoc::GetSettingsFile() { return g_settingsFile; }

std::string CMorvalenDoc::GetBaseFolder() {
    size_t slash = g_settingsFile.rfind('/');
    return slash == std::string::npos ? std::string("./") : g_settingsFile.substr(0, slash + 1);
}

std::string CMorvalenDoc::GetSamplePagesFolder() {
    std::string exe = platform::ExecutableDir();
    for (std::string folder : {exe + "../share/morvalen/", exe})
        if (platform::IsDirectory(folder + "public_html") ||
            platform::IsDirectory(folder + "system_html"))
            return folder;
    return "";
}

CMorvalenDoc::CMorvalenDoc() {
    m_pChatService = new CChatService(this);
    m_pWebService = new CWebService(this);
}

CMorvalenDoc::~CMorvalenDoc() {
    if (m_bInitialized) platform::SetDescriptorReclaimer(nullptr);
    delete m_pChatListener;
    delete m_pWebListener;
    m_pChatListener = m_pWebListener = nullptr;
    CloseAccessLog();
    web::CFileCache::Instance().Clear();
    // Chat first: its channels log their members off.
    delete m_pChatService;
    m_pChatService = nullptr;
    delete m_pWebService;
    m_pWebService = nullptr;
}

void CMorvalenDoc::Initialize() {
    if (m_bInitialized) return;
    m_bInitialized = true;
    platform::SetDescriptorReclaimer([this] { return ReclaimIdleConnections(); });
    LoadSettings();
    StartWebServer();
    StartChatServer();
}

bool CMorvalenDoc::Close() {
    StopChatServer();
    StopWebServer();
    // The members' last bytes (a door member's close frame) leave before
    // the connections are destroyed; one that does not read loses them.
    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    while (m_pChatService->HasQueuedOutput() && std::chrono::steady_clock::now() < deadline)
        loop.RunOnce(20);
    return SaveSettings();
}

void CMorvalenDoc::LoadSettings() {
    platform::CIniFile ini;
    ini.Load(GetSettingsFile());
    ReadServerSettings(ini, GetBaseFolder(), *this);
    ProvideSamplePages();
    m_pChatService->LoadChannels(ini);
}

void CMorvalenDoc::ProvideSamplePages() {
    std::string samples = GetSamplePagesFolder();
    if (samples.empty()) return;
    std::string base = GetBaseFolder();
    for (const std::string* pFolder : {&m_strWebRoot, &m_strSystemDir}) {
        std::string name = pFolder == &m_strWebRoot ? "public_html" : "system_html";
        if (*pFolder != base + name + "/" || platform::PathExists(base + name)) continue;
        if (!platform::IsDirectory(samples + name) || samples + name == base + name) continue;
        int err = platform::CopyFolderTree(samples + name, base + name);
        if (err && m_pUI)
            m_pUI->ShowMessage(0,
                               FormatText(core::kMsgPagesCopyFailed, (base + name).c_str(),
                                          (samples + name).c_str(), strerror(err)),
                               MessageIcon::Warning);
    }
}

bool CMorvalenDoc::SaveSettings() {
    platform::CIniFile ini;
    WriteServerSettings(*this, ini);
    m_pChatService->SaveChannels(ini);
    if (ini.SaveAtomic(GetSettingsFile())) return true;
    // The old file is still whole; what changed since the start is lost,
    // and the operator must hear of it.
    const int err = errno;
    if (m_pUI)
        m_pUI->ShowMessage(core::IDS_SAVE_FAILED,
                           FormatText(core::kMsgSaveFailed, GetSettingsFile().c_str(), strerror(err)),
                           MessageIcon::Warning);
    return false;
}

std::string CMorvalenDoc::DescribeListenFailure(int nPort, const std::string& address, int err,
                                                const char* section) {
    std::string portKey = std::string("[") + section + "] Port";
    std::string addressKey = std::string("[") + section + "] Address";
    if (err == EADDRINUSE) return FormatText(core::kMsgPortInUse, nPort);
    std::string reason;
    in_addr parsed{};
    if (nPort <= 0 || nPort > 65535)
        reason = FormatText(core::kReasonPortRange, portKey.c_str());
    else if (!platform::ParseListenAddress(address, parsed))
        reason = FormatText(core::kReasonBadAddress, addressKey.c_str(), address.c_str());
    else if (err == EADDRNOTAVAIL)
        reason = FormatText(core::kReasonForeignAddress, addressKey.c_str(), address.c_str());
    else if (err == EACCES)
        reason = core::kReasonPrivilegedPort;
    else
        reason = strerror(err);
    return FormatText(core::kMsgListenFailed, nPort) + "\n" + reason;
}

CListenSocket* CMorvalenDoc::OpenListener(CService* pService, int nPort, bool bWeb) {
    const std::string& address = bWeb ? m_strWebAddress : m_strChatAddress;
    auto* pListener = new CListenSocket(pService);
    // Port 0 would listen on a port the kernel picks, which no client knows.
    bool bCreated = nPort > 0 && pListener->Create(nPort, address);
    bool bListening = bCreated && pListener->Listen(CListenSocket::kBacklog);
    if (bCreated && bWeb) OpenAccessLog(m_strHttpLogDir);
    if (bListening && pListener->AsyncSelect(CListenSocket::FD_ACCEPT)) return pListener;
    int err = nPort > 0 ? pListener->GetLastError() : EINVAL;
    if (m_pUI) {
        std::string text = DescribeListenFailure(nPort, address, err, bWeb ? "WebSrv" : "ChatSrv");
        m_pUI->ShowMessage(err == EADDRINUSE ? core::IDS_PORT_IN_USE : core::IDS_LISTEN_FAILED,
                           text, MessageIcon::Warning);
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
    web::CFileCache::Instance().Clear();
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

void CMorvalenDoc::ReopenLogs() {
    if (m_pWebListener) {
        CloseAccessLog();
        OpenAccessLog(m_strHttpLogDir);
    }
    for (CChannel& channel : m_pChatService->m_channels) channel.RestartLog();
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
    // Once the closes stop, what the busy time left free goes back, even
    // while some connections stay (members that stay idle for days).
    platform::ReleaseFreeMemorySoon();
}

void CMorvalenDoc::UpdateAllViews(CChannel* pHint) {
    if (m_pUI) m_pUI->UpdateViews(pHint);
}

void CMorvalenDoc::GetChannels(std::vector<const CChannel*>& list) {
    for (const CChannel& c : m_pChatService->m_channels) list.push_back(&c);
}

CDoorSocket* CMorvalenDoc::CreateDoorMember(const CLineSocket& from) {
    if (!IsChatRunning()) return nullptr;
    sockaddr_in addr{};
    const bool bKnown = from.GetPeerAddress(addr);
    if (bKnown && !m_pChatService->AdmitsAddress(addr.sin_addr.s_addr)) return nullptr;
    CDoorSocket* pDoor = m_pChatService->CreateDoorConnection();
    m_pChatService->AddConnection(pDoor);
    if (bKnown) m_pChatService->CountAddress(pDoor, addr.sin_addr.s_addr);
    pDoor->Release();
    return pDoor;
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

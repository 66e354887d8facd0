#include "core/MorvalenDoc.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "chat/DoorSocket.h"
#include "chat/ShareStore.h"
#include "core/AdminTexts.h"
#include "core/Moderation.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "core/SettingsText.h"
#include "core/Strings.h"
#include "net/Forwarded.h"
#include "net/ListenSocket.h"
#include "net/NetSettings.h"
#include "platform/AsyncSocket.h"
#include "platform/Counters.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Memory.h"
#include "platform/ServiceNotify.h"
#include "web/AccessLog.h"
#include "web/FileCache.h"
#include "web/HttpSocket.h"
#include "web/WebSettings.h"

namespace {
// One path for the whole process, held outside the class because the accessors are called without
// an object. It has to be set before Initialize, which reads the file through it.
std::string g_settingsFile;

// Formats in two passes: the first snprintf only measures, the second writes. The arguments go
// through C varargs, so a std::string has to be passed as c_str().
template <typename... Args>
std::string FormatText(const char* format, Args... args) {
    int n = snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own. For "abc" n is 3 and
    // the size passed is 4; with 3 the last letter would be cut.
    snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}
}  // namespace

void CMorvalenDoc::SetSettingsFile(const std::string& path) { g_settingsFile = path; }
const std::string& CMorvalenDoc::GetSettingsFile() { return g_settingsFile; }

// The slash stays on, so callers can append a name directly: "conf/a.ini" gives "conf/", and a
// bare "a.ini" gives "./".
std::string CMorvalenDoc::GetBaseFolder() {
    size_t slash = g_settingsFile.rfind('/');
    return slash == std::string::npos ? std::string("./") : g_settingsFile.substr(0, slash + 1);
}

std::string CMorvalenDoc::GetSamplePagesFolder() {
    std::string exe = platform::ExecutableDir();
    // The shared folder is tried before the program's own. One of the two page folders is enough
    // for a match, so a caller still has to test for the one it wants.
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

// Saves nothing; that is the work of Close, which has to run first if changes are to be kept.
CMorvalenDoc::~CMorvalenDoc() {
    // The reclaimer holds this document's pointer, so it goes before anything it could reach is
    // destroyed. A document that was never initialized did not install one and leaves the current
    // one alone.
    if (m_bInitialized) platform::SetDescriptorReclaimer(nullptr);
    // The listeners were built with a pointer to their service, so they are deleted before the
    // services.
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
    m_tStarted = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    platform::SetDescriptorReclaimer([this] { return ReclaimIdleConnections(); });
    LoadSettings();
    if (m_bLoadFailed) return;
    chat::RemoveStaleParts();
    StartWebServer();
    StartChatServer();
}

bool CMorvalenDoc::Close() {
    // A reload or a command that arrives during the last passes of the loop
    // below must not open listeners again.
    m_bClosing = true;
    StopChatServer();
    StopWebServer();
    // The members' last bytes (a door member's close frame) leave before
    // the connections are destroyed; one that does not read loses them.
    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    while (m_pChatService->HasQueuedOutput() && std::chrono::steady_clock::now() < deadline)
        loop.RunOnce(20);
    // A file never read holds nothing the server knows; every change since
    // was saved at once (or undone).
    if (m_bLoadFailed) return true;
    return SaveSettings();
}

long long CMorvalenDoc::GetUptimeSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() -
           m_tStarted;
}

CMorvalenDoc::FileState CMorvalenDoc::ReadSettingsFile(std::string& bytes, std::string& why) {
    if (platform::ReadSettingsText(GetSettingsFile(), bytes, why)) return FileState::Present;
    return errno == ENOENT ? FileState::Absent : FileState::Unreadable;
}

platform::CIniFile CMorvalenDoc::DesiredSettings(const std::vector<std::string>& leaveOut) const {
    platform::CIniFile ini;
    WriteServerSettings(platform::CSettingValues::InForce(), ini);
    m_pChatService->SaveChannels(ini);
    for (const std::string& name : leaveOut) ini.RemoveSection(name);
    return ini;
}

void CMorvalenDoc::RememberSaved(const std::string& fileBytes) {
    m_pKnown = std::make_unique<platform::CIniFile>(DesiredSettings({}));
    m_pImage = std::make_unique<platform::CIniFile>();
    m_pImage->ParseFile(fileBytes);
}

void CMorvalenDoc::LoadSettings() {
    platform::CIniFile ini;
    std::string bytes, why;
    FileState state = ReadSettingsFile(bytes, why);
    m_bLoadFailed = state == FileState::Unreadable;
    if (m_bLoadFailed && m_pUI)
        m_pUI->ShowMessage(0,
                           FormatText(IsEnglish() ? core::en::kMsgSettingsUnreadable
                                                  : core::kMsgSettingsUnreadable,
                                      GetSettingsFile().c_str(), why.c_str()),
                           MessageIcon::Stop);
    ini.ParseFile(bytes);
    // A file that cannot be read changes nothing: no folder is made for it.
    platform::CSettingValues::PutInForce(ReadServerSettings(ini, GetBaseFolder(), !m_bLoadFailed));
    WarnBadTrustedProxy();
    if (!m_bLoadFailed) ProvideSamplePages();
    m_pChatService->LoadChannels(ini);
    RememberSaved(bytes);
}

void CMorvalenDoc::WarnBadTrustedProxy() {
    const platform::CAddressList& proxies = net::g_trustedProxy.Get();
    if (!proxies.strBad.empty() && m_pUI)
        m_pUI->ShowMessage(
            0,
            FormatText(IsEnglish() ? core::en::kMsgBadTrustedProxy : core::kMsgBadTrustedProxy,
                       proxies.strText.c_str(), proxies.strBad.c_str()),
            MessageIcon::Warning);
}

void CMorvalenDoc::ProvideSamplePages() {
    std::string samples = GetSamplePagesFolder();
    if (samples.empty()) return;
    std::string base = GetBaseFolder();
    for (const platform::CTextSetting* pFolder : {&web::g_webRoot, &web::g_systemDir}) {
        std::string name = pFolder == &web::g_webRoot ? "public_html" : "system_html";
        if (pFolder->Get() != base + name + "/" || platform::PathExists(base + name)) continue;
        if (!platform::IsDirectory(samples + name) || samples + name == base + name) continue;
        int err = platform::CopyFolderTree(samples + name, base + name);
        if (err && m_pUI)
            m_pUI->ShowMessage(
                0,
                FormatText(IsEnglish() ? core::en::kMsgPagesCopyFailed : core::kMsgPagesCopyFailed,
                           (base + name).c_str(), (samples + name).c_str(), strerror(err)),
                MessageIcon::Warning);
    }
}

bool CMorvalenDoc::SaveSettings(bool bChange, const std::vector<std::string>& leaveOut) {
    platform::CIniFile desired = DesiredSettings(leaveOut);
    std::string onDisk, why;
    FileState state = ReadSettingsFile(onDisk, why);
    auto fail = [&](const std::string& reason) {
        if (m_pUI)
            m_pUI->ShowMessage(
                bChange ? core::IDS_CHANGE_NOT_SAVED : core::IDS_SAVE_FAILED,
                FormatText(
                    bChange
                        ? (IsEnglish() ? core::en::kMsgChangeNotSaved : core::kMsgChangeNotSaved)
                        : (IsEnglish() ? core::en::kMsgSaveFailed : core::kMsgSaveFailed),
                    GetSettingsFile().c_str(), reason.c_str()),
                MessageIcon::Warning);
        return false;
    };
    // A file that cannot be read cannot be kept as it stands.
    if (state == FileState::Unreadable) return fail(why);

    // A file that is gone holds no edit: it is written whole.
    platform::CIniFile file = desired;
    // A file made here is UTF-8; one that exists keeps its own form.
    file.SetForm(platform::ESettingsForm::kUtf8);
    if (state == FileState::Present) {
        file.ParseFile(onDisk);
        const platform::CIniFile& known = *m_pKnown;
        const std::vector<std::string> names = desired.SectionNames();
        auto exactly = [](const std::vector<std::string>& list, const std::string& name) {
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        // Channels by their exact name: a rename in letter case alone is a
        // section removed and one added.
        for (const std::string& name : known.SectionNames())
            if (!IsServerSection(name) && !exactly(names, name))
                file.RemoveEverySection(name, names);
        const std::vector<std::string> knownNames = known.SectionNames();
        for (const std::string& name : names) {
            const bool bKnown = IsServerSection(name) || exactly(knownNames, name);
            const auto keys = desired.Keys(name);
            std::vector<bool> write;
            bool bAny = false;
            for (const auto& [key, value] : keys) {
                const bool bChanged =
                    !bKnown || !known.HasKey(name, key) || known.GetString(name, key, "") != value;
                // A key the file never held is filled in; one taken out by
                // hand since stays out.
                const bool bNew = !m_pImage->HasKey(name, key) && !file.HasKey(name, key);
                write.push_back(bChanged || bNew);
                bAny = bAny || bChanged || bNew;
            }
            // A section that is no longer in the file (taken out or renamed
            // by hand) and must be written again is written whole, so that
            // its other keys (a password) are not lost.
            const bool bWhole = bAny && !file.HasSection(name);
            for (size_t i = 0; i < keys.size(); ++i)
                if (write[i] || bWhole) file.SetString(name, keys[i].first, keys[i].second);
        }
    }
    const std::string bytes = file.Serialize();
    if ((state != FileState::Present || bytes != onDisk) &&
        !platform::WriteFileAtomic(GetSettingsFile(), bytes, 0600))
        return fail(strerror(errno));
    // The channels left out are still in memory until the caller removes them.
    m_pKnown = std::make_unique<platform::CIniFile>(std::move(desired));
    m_pImage = std::make_unique<platform::CIniFile>(std::move(file));
    return true;
}

bool CMorvalenDoc::SettingsChanged(bool bChannels, const std::vector<std::string>& leaveOut) {
    bool bSaved = SaveSettings(true, leaveOut);
    if (bChannels && m_pUI) m_pUI->ChannelsChanged();
    return bSaved;
}

bool CMorvalenDoc::Reload(std::string& summary) {
    const bool bEnglish = IsEnglish();
    const std::string& file = GetSettingsFile();
    if (m_bClosing) {
        // No box and no new log files: the server is on its way out.
        summary = FormatText(bEnglish ? core::en::kMsgReloadFailed : core::kMsgReloadFailed,
                             "the server is shutting down");
        return false;
    }
    StartBans(*this);  // an edit of the ban file, too, waits for a reload
    auto refuse = [&](const std::string& why) {
        summary =
            FormatText(bEnglish ? core::en::kMsgReloadFailed : core::kMsgReloadFailed, why.c_str());
        if (m_pUI) m_pUI->ShowMessage(core::IDS_RELOAD_FAILED, summary, MessageIcon::Warning);
        ReopenLogs();
        return false;
    };
    std::string bytes, why;
    FileState state = ReadSettingsFile(bytes, why);
    if (state != FileState::Present) return refuse(file + ": " + why);
    const CSettingsNotes notes = CheckSettingsText(bytes, true, bEnglish);
    if (!notes.faults.empty())
        return refuse(file + ":" + std::to_string(notes.faults[0].nLine) + ": " +
                      notes.faults[0].text);
    for (const CSettingsNote& w : notes.warnings)
        if (m_pUI)
            m_pUI->ShowMessage(0, file + ":" + std::to_string(w.nLine) + ": " + w.text,
                               MessageIcon::Warning);

    platform::CIniFile ini;
    ini.ParseFile(bytes);
    // Each service compares the running values with the file's. The first
    // good read after a start that could not read the file starts both
    // services, whatever their settings.
    platform::CSettingValues next = ReadServerSettings(ini, GetBaseFolder());
    const platform::CSettingValues& running = platform::CSettingValues::InForce();
    const bool bWeb = m_bLoadFailed || m_pWebService->NeedsRestart(running, next);
    const bool bChat = m_bLoadFailed || m_pChatService->NeedsRestart(running, next);
    platform::CSettingValues::PutInForce(std::move(next));
    WarnBadTrustedProxy();

    // Channels by exact name: gone ones are removed (their members logged
    // off), new ones added at the end, the others take message and password.
    std::vector<CChannelSection> sections = CChannelRegistry::ReadSections(ini);
    int nAdded = 0, nRemoved = 0, nChanged = 0;
    std::vector<std::string> gone;
    for (const CChannel& c : m_pChatService->Channels()) {
        bool bKept = false;
        for (const CChannelSection& s : sections) bKept = bKept || s.strName == c.Name();
        if (!bKept) gone.push_back(c.Name());
    }
    for (const std::string& name : gone) {
        RemoveChannel(name);
        ++nRemoved;
    }
    for (const CChannelSection& s : sections) {
        if (CChannel* pChannel = FindChannel(s.strName)) {
            if (pChannel->Message() == s.strMessage && pChannel->Password() == s.strPassword)
                continue;
            pChannel->SetMessage(s.strMessage);
            pChannel->SetPassword(s.strPassword);
            ++nChanged;
            continue;
        }
        CChannel channel(s.strName, this);
        channel.SetMessage(s.strMessage);
        channel.SetPassword(s.strPassword);
        AddChannel(channel);
        ++nAdded;
    }
    RememberSaved(bytes);
    m_bLoadFailed = false;

    // A service whose port, address or folders changed starts again (one
    // that was stopped too: the edit is likely its mend); the chat-log folder
    // needs only new log files, which every reload starts. Both stop before
    // either opens again: ports may have moved from one to the other.
    if (bWeb) StopWebServer();
    if (bChat) StopChatServer();
    if (bWeb) StartWebServer();
    if (bChat) StartChatServer();
    ReopenLogs();
    if (m_pUI) m_pUI->ChannelsChanged();
    auto restarted = [&](bool bChanged, bool bRunning, const char* en, const char* ja) {
        if (!bChanged) return std::string();
        const char* format =
            bRunning ? (bEnglish ? core::en::kMsgReloadRestarted : core::kMsgReloadRestarted)
                     : (bEnglish ? core::en::kMsgReloadStopped : core::kMsgReloadStopped);
        return FormatText(format, bEnglish ? en : ja);
    };
    summary = FormatText(bEnglish ? core::en::kMsgReloaded : core::kMsgReloaded, file.c_str(),
                         nAdded, nRemoved, nChanged) +
              restarted(bWeb, IsWebRunning(), core::en::kWebName, core::kWebName) +
              restarted(bChat, IsChatRunning(), core::en::kChatName, core::kChatName);
    return true;
}

// Turns a listen failure into advice that names the setting to mend. A port in use has a message
// of its own; the other causes become a reason inside the general message.
std::string CMorvalenDoc::DescribeListenFailure(int nPort, const std::string& address, int err,
                                                const char* section, bool bEnglish) {
    std::string portKey = std::string("[") + section + "] Port";
    std::string addressKey = std::string("[") + section + "] Address";
    const char* service = strcmp(section, "WebSrv") == 0 ? "web" : "chat";
    if (err == EADDRINUSE)
        return bEnglish ? FormatText(core::en::kMsgPortInUse, service, nPort, section, service)
                        : FormatText(core::kMsgPortInUse, nPort);
    std::string reason;
    in_addr parsed{};
    // The configured values are tested before the error code, since they say more than errno does.
    // Port 0, which arrives here with EINVAL, and port 70000 both get the port range reason.
    if (nPort <= 0 || nPort > 65535)
        reason = FormatText(bEnglish ? core::en::kReasonPortRange : core::kReasonPortRange,
                            portKey.c_str());
    else if (!platform::ParseListenAddress(address, parsed))
        reason = FormatText(bEnglish ? core::en::kReasonBadAddress : core::kReasonBadAddress,
                            addressKey.c_str(), address.c_str());
    else if (err == EADDRNOTAVAIL)
        reason =
            FormatText(bEnglish ? core::en::kReasonForeignAddress : core::kReasonForeignAddress,
                       addressKey.c_str(), address.c_str());
    else if (err == EACCES)
        reason = bEnglish ? core::en::kReasonPrivilegedPort : core::kReasonPrivilegedPort;
    else
        reason = strerror(err);
    if (bEnglish)
        return FormatText(core::en::kMsgListenFailed, service, nPort, reason.c_str(), service);
    return FormatText(core::kMsgListenFailed, nPort) + "\n" + reason;
}

// Returns a listener that the caller owns, or null after telling the operator why and deleting the
// half-made one.
CListenSocket* CMorvalenDoc::OpenListener(CService* pService, int nPort, bool bWeb) {
    const std::string& address = bWeb ? core::g_webAddress.Get() : core::g_chatAddress.Get();
    auto* pListener = new CListenSocket(pService);
    // Port 0 would listen on a port the kernel picks, which no client knows.
    bool bCreated = nPort > 0 && pListener->Create(nPort, address);
    // Each step runs only if the one before it succeeded.
    bool bListening = bCreated && pListener->Listen(CListenSocket::kBacklog);
    if (bCreated && bWeb) OpenAccessLog(core::g_httpLogDir.Get());
    // Accept events are asked for last, so the access log has been opened before the first web
    // connection is taken.
    if (bListening && pListener->AsyncSelect(CListenSocket::FD_ACCEPT)) return pListener;
    // With port 0 Create was never called and the socket has no error to report, so EINVAL stands
    // in for it.
    int err = nPort > 0 ? pListener->GetLastError() : EINVAL;
    if (m_pUI) {
        std::string text =
            DescribeListenFailure(nPort, address, err, bWeb ? "WebSrv" : "ChatSrv", IsEnglish());
        m_pUI->ShowMessage(err == EADDRINUSE ? core::IDS_PORT_IN_USE : core::IDS_LISTEN_FAILED,
                           text, MessageIcon::Warning);
    }
    delete pListener;
    return nullptr;
}

void CMorvalenDoc::StartWebServer() {
    if (m_bClosing) return;
    StopWebServer();
    m_bWebWanted = true;
    m_pWebListener = OpenListener(m_pWebService, core::g_webPort.Get(), true);
    UpdateStatusText();
}

void CMorvalenDoc::StopWebServer() {
    m_bWebWanted = false;
    if (!m_pWebListener) return;
    m_pWebListener->Close();
    CloseAccessLog();
    web::CFileCache::Instance().Clear();
    delete m_pWebListener;
    m_pWebListener = nullptr;
    UpdateStatusText();
}

void CMorvalenDoc::StartChatServer() {
    if (m_bClosing) return;
    StopChatServer();
    m_bChatWanted = true;
    m_pChatListener = OpenListener(m_pChatService, chat::g_chatPort.Get(), false);
    UpdateStatusText();
}

void CMorvalenDoc::StopChatServer() {
    m_bChatWanted = false;
    if (m_pChatListener) {
        m_pChatListener->Close();
        delete m_pChatListener;
        m_pChatListener = nullptr;
        UpdateStatusText();
    }
    m_pChatService->CloseAllAfterSend();
}

// Decides by the listener pointer, so after a failed start the next call tries to start again
// instead of stopping.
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
        OpenAccessLog(core::g_httpLogDir.Get());
    }
    for (CChannel& channel : m_pChatService->Channels()) channel.RestartLog();
}

std::string CMorvalenDoc::GetStatusText() const {
    // snprintf is bounded by this buffer, so a longer caption is cut at 127 bytes rather than
    // overrunning it.
    char buf[128];
    if (IsEnglish())
        snprintf(buf, sizeof buf, core::en::kCaptionFormat,
                 m_pWebListener ? core::en::kRunning : core::en::kStopped,
                 m_pChatListener ? core::en::kRunning : core::en::kStopped);
    else
        snprintf(buf, sizeof buf, core::kCaptionFormat,
                 m_pWebListener ? core::kRunning : core::kStopped,
                 m_pChatListener ? core::kRunning : core::kStopped);
    return buf;
}

// Called by both stop and start, so restarting a running service reports the stopped state and
// then the running one.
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

void CMorvalenDoc::ConnectionClosed(CConnection* pConn) {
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
    for (const CChannel& c : m_pChatService->Channels()) list.push_back(&c);
}

CDoorSocket* CMorvalenDoc::CreateDoorMember(CHttpSocket& exchange) {
    CConnection& from = exchange.Conn();
    if (!IsChatRunning()) return nullptr;
    sockaddr_in addr{};
    char text[INET_ADDRSTRLEN];
    const bool bKnown =
        from.GetPeerAddress(addr) && inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    // Behind a trusted proxy the member is the client it named.
    std::string key;
    if (bKnown) key = net::IsTrustedProxy(text) ? net::ForwardedPeerKey(from.PeerAddr()) : text;
    if (bKnown && !m_pChatService->AdmitsPeer(key)) {
        platform::CountRefusal(platform::ERefusal::kPerAddress);
        return nullptr;
    }
    // The same connection goes on, under another protocol and service.
    auto door = std::make_unique<CDoorSocket>(from);
    CDoorSocket* pDoor = door.get();
    from.AddRef();
    m_pWebService->RemoveConnection(&from);
    from.SetProtocol(std::move(door));
    m_pChatService->AddConnection(&from);
    if (bKnown) m_pChatService->CountPeer(&from, key);
    from.Release();
    return pDoor;
}

bool CMorvalenDoc::CountForwardedClient(CConnection& conn, const std::string& key) {
    if (!m_pWebService->AdmitsPeer(key)) return false;
    m_pWebService->CountPeer(&conn, key);
    return true;
}

CChannel* CMorvalenDoc::FindChannel(const std::string& name) {
    return m_pChatService->FindChannel(name);
}

void CMorvalenDoc::GetChannelList(std::vector<std::pair<std::string, bool>>& list) {
    m_pChatService->GetChannelList(list);
}

// Changes the list only. Saving the file and telling the view are left to SettingsChanged, or to
// Reload, which does its own bookkeeping.
bool CMorvalenDoc::AddChannel(const CChannel& channel) {
    return m_pChatService->AddChannel(channel);
}

void CMorvalenDoc::RemoveChannel(const std::string& name) {
    m_pChatService->RemoveChannel(name);
    chat::RemoveChannelShares(name);  // a channel's files go with it
}

std::string CMorvalenDoc::ServerName() const { return web::g_serverName.Get(); }

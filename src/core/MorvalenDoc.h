// The one server document: settings, the two services, the two listeners
// (null while a service is stopped) and the channel registry behind them.
// The connections and channels below reach it only through the interfaces
// their layers declare (IWebHost and those it extends). Everything here runs
// on the loop thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/DocumentUI.h"
#include "core/Settings.h"
#include "web/WebHost.h"

class CChannel;
class CChatService;
class CWebService;
class CListenSocket;
class CService;

class CConnection;
namespace platform {
class CIniFile;
}

class CMorvalenDoc : public IWebHost {
public:
    CMorvalenDoc();
    virtual ~CMorvalenDoc();
    CMorvalenDoc(const CMorvalenDoc&) = delete;
    CMorvalenDoc& operator=(const CMorvalenDoc&) = delete;

    // The settings file of the process; fixed before the document exists.
    static void SetSettingsFile(const std::string& path);
    static const std::string& GetSettingsFile();
    // The folder of the settings file, ending in '/'.
    static std::string GetBaseFolder();
    // Where a new base folder's pages come from, ending in '/': the
    // installed sample pages (share/morvalen/ of the program's prefix), else
    // the program's own folder (a build folder has them beside the programs);
    // empty when neither holds any.
    static std::string GetSamplePagesFolder();

    void SetUI(IDocumentUI* pUI) { m_pUI = pUI; }
    IDocumentUI* GetUI() const { return m_pUI; }

    // Start-up: settings (with the channels), then web, then chat. Runs once.
    // A settings file that exists but cannot be read starts no service.
    void Initialize();
    // Shutdown: stop chat, stop web, let the chat members' queued bytes
    // out (at most kGoodbyeTime), save the settings.
    // False (after the operator's message) when the settings could not be saved.
    bool Close();
    static constexpr std::chrono::milliseconds kGoodbyeTime{1000};

    // The settings and the channels; the default page folders, when missing,
    // are made from the sample pages first.
    void LoadSettings();
    // Writes what the server changed since it last read or wrote the file
    // (a key set, a channel's section added or removed, keys the file never
    // held filled in) into the file as it stands on disk, atomically; every
    // other line stays as it is there, an edit by hand that waits for its
    // reload included. leaveOut: channels saved as removed before they go
    // from memory. bChange: the save of an operator's change, worded so. False
    // (after the operator's message) when the file could not be read or
    // written; what was last saved is then still what is on disk.
    bool SaveSettings(bool bChange = false, const std::vector<std::string>& leaveOut = {});
    // A change the server made itself (the window's dialogs, the control
    // socket) is saved at once, and the view hears of channel changes. False:
    // it could not be saved, and the caller undoes it.
    bool SettingsChanged(bool bChannels, const std::vector<std::string>& leaveOut = {});
    // SIGHUP: reads the settings file again and applies what changed (see
    // MorvalenDoc.cpp); a file that cannot be read or holds a fault changes
    // nothing, and so does a reload once the shutdown has begun. summary tells what happened, in
    // the server's language. False when nothing could be applied. The log files start again either
    // way.
    bool Reload(std::string& summary);
    // The language of the server's own messages: the front end's.
    bool IsEnglish() const { return m_pUI && m_pUI->IsEnglish(); }
    long long GetUptimeSeconds() const;

    void StartWebServer();
    void StopWebServer();
    void StartChatServer();
    void StopChatServer();
    void OnChatServer();
    void OnWebServer();
    bool IsChatRunning() const { return m_pChatListener != nullptr; }
    bool IsWebRunning() const { return m_pWebListener != nullptr; }
    // The service's last start or stop was a start: it should run, and
    // one that does not (its start failed) is a fault for health checks.
    bool IsWebWanted() const { return m_bWebWanted; }
    bool IsChatWanted() const { return m_bChatWanted; }
    // SIGHUP: the access log (while the web service runs) and every chat log
    // start new files, as a stop and start would; no connection is touched.
    void ReopenLogs();
    std::string GetStatusText() const;
    void UpdateStatusText();

    void ConnectionClosed(CConnection* pConn) override;
    // Out of descriptors: closes the oldest idle connections (Reclaim.cpp).
    int ReclaimIdleConnections();
    void UpdateAllViews(CChannel* pHint) override;
    void GetChannels(std::vector<const CChannel*>& list) override;
    std::string ServerName() const override;
    CDoorSocket* CreateDoorMember(CHttpSocket& from) override;
    bool CountForwardedClient(CConnection& conn, const std::string& key) override;

    // The channel registry (held by the chat service).
    CChannel* FindChannel(const std::string& name) override;
    void GetChannelList(std::vector<std::pair<std::string, bool>>& list);
    bool AddChannel(const CChannel& channel);
    void RemoveChannel(const std::string& name);

    // The services while they run (null while stopped).
    CWebService* WebService() const { return m_pWebService; }
    CChatService* ChatService() const { return m_pChatService; }

    // The operator's text for a listener that could not open on nPort and
    // address with err (section: "WebSrv" or "ChatSrv"): 61205, or 61206 with
    // the reason on a second line.
    static std::string DescribeListenFailure(int nPort, const std::string& address, int err,
                                             const char* section, bool bEnglish = false);

private:
    CWebService* m_pWebService = nullptr;
    CChatService* m_pChatService = nullptr;
    CListenSocket* m_pWebListener = nullptr;
    CListenSocket* m_pChatListener = nullptr;

    // A missing default page folder (Root or System left to its default) is
    // copied from the sample pages; one that exists is never touched.
    void ProvideSamplePages();
    // An entry of [WebSrv] TrustedProxy in force that is no address is
    // reported (it counts for nothing).
    void WarnBadTrustedProxy();
    // Opens a listener for pService on nPort; null (after the message) on failure.
    CListenSocket* OpenListener(CService* pService, int nPort, bool bWeb);

    enum class FileState { Absent, Unreadable, Present };
    static FileState ReadSettingsFile(std::string& bytes, std::string& why);
    // The file the server's state would write whole, channels in leaveOut left out.
    platform::CIniFile DesiredSettings(const std::vector<std::string>& leaveOut) const;
    // After a read or a write: what the server holds and what the file held.
    void RememberSaved(const std::string& fileBytes);

    IDocumentUI* m_pUI = nullptr;
    bool m_bWebWanted = false, m_bChatWanted = false;
    bool m_bInitialized = false;
    // The settings as the server wrote them out at its last read or write of
    // the file, and the file as it then stood: what a save compares with.
    std::unique_ptr<platform::CIniFile> m_pKnown;
    std::unique_ptr<platform::CIniFile> m_pImage;
    bool m_bLoadFailed = false;       // the file existed at start but could not be read
    bool m_bClosing = false;          // Close has begun: nothing starts again
    long long m_tStarted = 0;         // steady seconds at Initialize
    std::string m_strReportedStatus;  // the last status told to the service manager
};

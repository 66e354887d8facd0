// What a monitoring system reads: the server's gauges and running totals in
// the Prometheus text format (`morvalenctl metrics`, and /metrics of the
// opt-in listener of [General] Metrics), and /healthz, which fails while a
// service that should run does not.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/EventLoop.h"
#include "platform/SettingValue.h"

class CMorvalenDoc;

namespace core {
// ADDRESS:PORT of the metrics listener; empty (the default): none. Read at
// start: a changed value takes effect at the next start.
inline const platform::CTextSetting g_metrics(
    {"General", "Metrics", "", "ADDRESS:PORT serving /metrics and /healthz (empty: none)",
     platform::FolderRule::None, true});
}  // namespace core

// The exposition text (version 0.0.4), every family with HELP and TYPE.
std::string RenderMetrics(const CMorvalenDoc& doc);
// True when every service whose last start or stop was a start runs; why
// names the ones that do not.
bool IsHealthy(const CMorvalenDoc& doc, std::string& why);

// A small HTTP/1.0 listener for a scraper: GET /metrics and GET /healthz,
// one request per connection, answered and closed. Loop thread only.
class CMetricsListener : public platform::IEventHandler {
public:
    static constexpr size_t kMaxRequest = 4096;  // request head, bytes
    static constexpr size_t kMaxClients = 16;    // at once; more are closed
    static constexpr int kClientTimeoutMs = 5000;
    static constexpr int kRestAfterFailureMs = 100;  // accept failed (no descriptor)

    explicit CMetricsListener(const CMorvalenDoc& doc);
    ~CMetricsListener() override;
    // Listens on address ("HOST:PORT", HOST an IPv4 address or localhost);
    // false with a reason.
    bool Open(const std::string& address, std::string& why);
    void Close();
    void OnEvents(uint32_t events) override;

private:
    class CClient;
    void Drop(int fd);
    std::string Answer(const std::string& head) const;

    const CMorvalenDoc& m_doc;
    int m_fd = -1;
    std::map<int, std::unique_ptr<CClient>> m_clients;  // by descriptor
    uint64_t m_nLastId = 0;
    // Timers may outlive the listener (the last passes of the shutdown).
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

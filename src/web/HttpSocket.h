// The protocol of a web connection: exactly one HTTP/1.0 GET request,
// routed once through the route table (Routes.h) and answered with what the
// route's handler gives back: a file, a template page, a directory
// redirect, an error page, the room log download or the door's upgrade;
// the connection closes once its answer is out.
//
// Request reading and the wait for a room-log archive live in
// HttpSocket.cpp, the answers in HttpAnswer.cpp, templates in Template.cpp,
// the time bounds in HttpTimeouts.cpp. Everything runs on the loop thread
// except the archive worker, which is handed its job as a value and gives
// back the archive through PublishArchive (LogArchive.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "net/LineReader.h"
#include "net/Protocol.h"
#include "platform/Deadline.h"
#include "platform/NameLookup.h"
#include "web/HttpRequest.h"
#include "web/LogArchive.h"
#include "web/Routes.h"
#include "web/WebHost.h"

class CDoorSocket;

class CHttpSocket : public net::CProtocol {
public:
    using CEntries = net::CLineReader::CEntries;

    // One piece of a streamed file; the send buffer holds one at a time.
    static constexpr int kPieceSize = 10240;
    // One sendfile call (one per loop pass) hands the kernel at most this
    // much of a file: about what loopback's socket takes between two passes.
    static constexpr int64_t kMaxSendfile = 256 << 10;
    // Templates up to this size keep their descriptor in the file cache.
    static constexpr int64_t kCachedTemplateMax = 1 << 20;
    // Pages above this count against the output bound while they are made.
    static constexpr size_t kReservePageAbove = 256 * 1024;

    // router: the web service's route table; used while routing only, which
    // the service outlives. conn's document is the web's host (IWebHost), or
    // null in tests.
    CHttpSocket(CConnection& conn, web::CRouter& router);
    ~CHttpSocket() override;

    // Lines in: the request line, then header lines.
    void OnInput(const char* data, size_t len) override;
    // The framing driven without a socket (tests, fuzzing).
    void ConsumeInput(const char* data, size_t len) { OnInput(data, len); }
    size_t HeldInput() const override { return m_lines.Held(); }
    void ReleaseHeldInput() override { m_lines.Release(); }
    // The keys (lower-cased) and values of the request head.
    const CEntries& Header() const { return m_lines.Header(); }
    // Room log download: waits for the archive, then sends it.
    bool OnWritable() override;
    // A client that leaves before its archive is handed to sending frees
    // its member's mark here.
    void OnClosed(ECause cause) override;
    // Routing, at the first empty line: one match, one answer; unread: the
    // bytes after the head.
    void OnBlockEnd(std::string_view unread);
    // Streams the next piece of m_hFile; SEND_FINISHED when the answer is
    // complete.
    int OnSendEmpty() override;
    // The request line, then header lines.
    void OnHeaderLine(const std::string& line);
    // A request line or header line past the line bound gets a 400 (and
    // its access-log line) before the close, as a path too long does.
    bool OnLineTooLong();
    // Still reading its request head, nothing queued.
    bool IsIdle() const override { return !IsReceiveShut() && Output().Empty(); }
    // Nothing is left to read from a file and no archive is awaited: the
    // queue holds the rest of the answer.
    bool IsOutputEnd() const override {
        return IsFinishing() || (m_hFile < 0 && m_ePhase != EPhase::kAwaitingArchive);
    }

    // Parsing steps of the request line.
    void DecodePath();  // percent-decodes m_strPath in place
    // %XX to its byte, everything else as it stands (no '+' for a blank).
    static std::string PercentDecode(std::string_view in);
    void ParseQuery();  // m_strQuery into m_mapParams
    // The value of the query parameter name (given lower-cased) as it was
    // sent; empty when absent.
    const std::string& Param(const char* name) const;

    // What the route handlers use of the connection.
    IWebHost& Host() const { return *static_cast<IWebHost*>(Document()); }
    // Every file of an answer is opened non-blocking, so that a FIFO placed
    // in the root cannot stall the loop (regular files read as usual).
    static int OpenForReading(const std::string& path);
    // The door's upgrade, once door is the connection's protocol: the 101
    // line in the access log, and door goes on with head and the unread
    // input; this request is over.
    void HandOver(CDoorSocket& door, const std::string& head, std::string_view unread);
    // The room log's wait: job goes to the archive workers and the
    // connection waits for close notifications only. False when no worker
    // could take it (nothing changed then; the copy is the caller's).
    bool AwaitArchive(const CArchiveJob& job);
    // Worker thread, once: the finished archive's path (empty when none
    // could be made whole). Stored before the ready flag is set (release).
    void PublishArchive(std::string path);
    // Loop thread, posted by the archive worker once the archive is ready;
    // drops the worker's reference.
    void OnArchiveReady();

    // Answers. Each makes exactly one status head (and one access-log line).
    std::string MakeStatusHead(int nCode);
    static void AppendHeader(std::string& text, std::string_view name, std::string_view value);
    // Sizes travel as 64-bit numbers: files of 2 GiB and more keep their length.
    static void AppendHeaderNumber(std::string& text, std::string_view name, int64_t nValue);
    static void AppendContentType(std::string& text, std::string_view path);
    void SendFile(const std::string& path, bool bDeleteOnClose);
    void SendTemplate(const std::string& path);
    void SendDirectory(const std::string& path);
    void SendError(int nCode);
    // A room log that could not be copied or packed whole: the bare 503
    // head, never a partial archive as a 200.
    void SendUnavailable();
    // The request's Host names this machine: one of its addresses,
    // localhost, its host name (with or without domain, .local) or a name of
    // [WebSrv] HostNames (HostCheck.cpp). The one place that decides it.
    bool IsHostOfOurs() const;
    // The door's Origin refusal line (ChatDoor.cpp) in English, else in
    // Japanese, as the server's other messages.
    static void SetNoticesEnglish(bool bEnglish) { s_bNoticesEnglish = bEnglish; }

    // Templates.
    bool ReadTemplate(const std::string& path, std::string& text);
    void FillPlaceholders(std::string& text);

    void WriteAccessLog(int nCode);

    // The request as read so far (complete once routed).
    const web::CHttpRequest& Request() const { return m_request; }
    // The channel a room-log request resolved to.
    void SetRoom(std::string name) { m_strRoom = std::move(name); }
    // The headers of guard (or of SecurityHeaders=1), each with its CR LF;
    // empty when none are due.
    static std::string_view GuardHeaders(web::CAnswer::EGuard guard);
    static bool NoticesEnglish() { return s_bNoticesEnglish; }

private:
    // Where the request stands, in this order; a room-log answer waits for
    // its archive between being routed and sending.
    enum class EPhase : uint8_t {
        kRequestLine,      // nothing read yet
        kHead,             // header lines
        kAwaitingName,     // the forwarded client's name is looked up
        kAnswering,        // routed: the answer is under way
        kAwaitingArchive,  // a worker packs the room log
    };
    EPhase m_ePhase = EPhase::kRequestLine;

    static bool s_bNoticesEnglish;
    net::CLineReader m_lines;
    web::CHttpRequest m_request{Conn(), m_lines.Header()};
    int m_hFile = -1;
    std::string m_strRoom;
    // The proxy's client already holds as many web connections as one
    // address may: the request is answered 503 unrouted.
    bool m_bOverShare = false;
    // Of the answer under way (MakeStatusHead adds its headers).
    web::CAnswer::EGuard m_eGuard = web::CAnswer::EGuard::kNone;
    // While the forwarded client's name is looked up: the head and the
    // bytes after it.
    std::map<std::string, std::string> m_heldHeader;
    std::string m_strHeldInput;
    platform::CPeerNameLookup m_forwardedName;

    IWebHost* Doc() const { return static_cast<IWebHost*>(Document()); }
    void ParseRequestLine(const std::string& line);
    // From a trusted proxy, the client its X-Forwarded-For names becomes the
    // peer of the access log and of the door member (net/Forwarded.h). True
    // when the client's name is being looked up: the request waits for it
    // (OnForwardedName), as a connection waits for its peer's name.
    bool TakeForwardedClient(std::string_view unread);
    void OnForwardedName(const std::string& name);
    // One match in the route table and its answer; unread: the bytes after
    // the head, which an upgrade takes along.
    void RouteRequest(std::string_view unread);
    // Sends what a route's handler gave back (HttpAnswer.cpp).
    void Send(web::CAnswer& answer);
    // The answers of routing, given the descriptor routing already opened
    // (one open and one fstat per request).
    // bBorrowed: fd belongs to the file cache; it is read, never closed.
    // typeHeaders: the header lines that say what the file is, in place of
    // the content type of its name.
    void SendOpenFile(const std::string& path, int fd, int64_t nSize, bool bBorrowed = false,
                      std::string_view typeHeaders = {});
    void SendOpenTemplate(int fd, int64_t nSize, bool bBorrowed = false);
    // Directory answer; bAddSeparator for a directory named without its
    // trailing separator, which is redirected into the directory.
    void SendDirectoryAnswer(const std::string& path, bool bAddSeparator);
    // Queues the head and reads the first piece behind it, so that a small
    // file leaves in one send.
    void StartFile(std::string& head);
    bool ReadTemplateFd(int fd, int64_t nSize, std::string& text, bool bBorrowed = false);
    // A page above kReservePageAbove, read straight into the queue.
    void SendBigTemplate(int fd, size_t nBytes, bool bBorrowed);
    std::string MakePageHead(int nCode, size_t nLength);
    void SendPage(int nCode, std::string& page);
    // ReleaseLogCopy on the requested channel, when it still exists.
    void ReleaseMark();
    // Deletes a finished archive that will not be sent.
    void DiscardArchive();
    // Reads the next piece (want bytes at most) to dst and queues it; closes
    // the file once its end is found. False when nothing was read.
    bool ReadPiece(size_t want);
    enum class PieceResult { More, Done, SocketFailed };
    // Sends the next piece straight from m_hFile.
    PieceResult SendFilePiece();

    // Corks the socket while a file of several pieces streams, so that the
    // pieces travel in full-sized segments; uncorked once the end is sent.
    void SetCork(bool bOn);

    // Head deadline until routing, then the answer's no-progress deadline
    // (HttpTimeouts.cpp); paused while a room-log archive is built.
    void OnDeadline();
    void ArmSendTimeout();
    platform::CDeadline m_deadline{[this] { OnDeadline(); }};
    long m_nKernelUnsent = -1;  // at the last check

    // Ends the use of m_hFile (closed unless borrowed from the file cache).
    void CloseFile();

    int64_t m_nFileSize = 0;  // at opening: the announced Content-length
    bool m_bFileBorrowed = false;
    int64_t m_nFileRead = 0;
    bool m_bCorked = false;

    web::CRouter& m_router;

    // The room log download. From AwaitArchive until the ready flag is seen
    // set, m_strSendPath is the worker's: the loop thread does not touch it.
    std::string m_strSendPath;  // the finished archive, once ready
    std::atomic<bool> m_bArchiveReady{false};
};

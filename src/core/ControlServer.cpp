/*
 * Answers the requests that arrive on the control socket. Open installs a handler that checks the
 * peer, decodes the request into arguments and passes them to RunControlRequest; from there
 * RunRequest splits them into a key-value map and calls the handler which the verb's row in kVerbs
 * names. Handlers read or change the one document they are given and return a CReply, which is
 * encoded as a status, a text for people and JSON. While a change runs, a CCaptureUI may stand in
 * for the document's front end and collect its messages for the reply. Outcomes of changing verbs
 * go to the audit log before the reply is encoded.
 */
#include "core/ControlServer.h"

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "chat/ChatSocket.h"
#include "chat/LogHistory.h"
#include "chat/ShareStore.h"
#include "core/AdminTexts.h"
#include "core/Audit.h"
#include "core/Backup.h"
#include "core/ChannelEdit.h"
#include "core/DocumentUI.h"
#include "core/Metrics.h"
#include "core/Moderation.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "web/WebSettings.h"

// Exact for every character; control characters (C0, DEL, C1) escaped, so
// that the JSON text itself carries none to a terminal.
std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        unsigned nControl = 0x100;
        if (c < 0x20 || c == 0x7F)
            nControl = c;
        else if (c == 0xC2 && i + 1 < utf8.size() &&
                 (static_cast<unsigned char>(utf8[i + 1]) & 0xE0) == 0x80)
            nControl = static_cast<unsigned char>(utf8[++i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (nControl < 0x100) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", nControl);
            out += buf;
        } else {
            // Other bytes pass through untouched, so the result is proper JSON only when the
            // argument is UTF-8. Shift_JIS values have to go through Utf8 first.
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// Without the layout kept, a line break becomes the two characters \n, so a shown value cannot
// break out of its row or sentence.
std::string Shown(const std::string& utf8) { return EscapeForTerminal(utf8, false); }

std::string Utf8(const std::string& cp932) { return Cp932ToUtf8Refs(cp932); }

// The server's own messages during a request: shown as always, and kept
// for the reply. An asker whose locale is not Japanese gets them in English
// (strerror's texts too), whatever the front end's language; the caption
// stays the front end's.
class CCaptureUI : public IDocumentUI {
public:
    // m_bOwnLanguage is true when the reply's language is also the front end's. An English front
    // end makes the capture English for every asker; a Japanese one with an English asker is the
    // case where the two differ. No front end counts as not English.
    CCaptureUI(CMorvalenDoc& doc, bool bEnglish)
        : m_doc(doc),
          m_pInner(doc.GetUI()),
          m_bEnglish(bEnglish || (m_pInner && m_pInner->IsEnglish())),
          m_bOwnLanguage(m_bEnglish == (m_pInner && m_pInner->IsEnglish())) {
        doc.SetUI(this);
        if (!m_bOwnLanguage) {
            // Made once on first use and kept for later requests, so it is never freed. uselocale
            // switches the calling thread only; if newlocale fails, the locale stays as it is and
            // m_oldLocale stays null.
            static const locale_t s_cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
            if (s_cLocale) m_oldLocale = uselocale(s_cLocale);
        }
    }
    ~CCaptureUI() override {
        // The order matters: the front end and the old locale must be back before
        // UpdateStatusText, or the caption would be composed in the asker's language once more and
        // end up in this object.
        m_doc.SetUI(m_pInner);
        if (m_oldLocale) uselocale(m_oldLocale);
        // Composed in the asker's language: the front end's comes again.
        if (m_bCaptionChanged) m_doc.UpdateStatusText();
    }
    CCaptureUI(const CCaptureUI&) = delete;
    CCaptureUI& operator=(const CCaptureUI&) = delete;
    void ShowMessage(int nId, const std::string& text, MessageIcon icon) override {
        // Line breaks become blanks in the kept copy, so that one message is one line of the
        // reply. The front end still gets the text as it was.
        std::string line;
        for (char c : text) line += c == '\n' ? ' ' : c;
        m_messages.push_back(line);
        if (m_pInner) m_pInner->ShowMessage(nId, text, icon);
    }
    void SetCaption(const std::string& text) override {
        // In a foreign language the caption is held back and only noted; the destructor has it
        // composed again.
        if (!m_bOwnLanguage)
            m_bCaptionChanged = true;
        else if (m_pInner)
            m_pInner->SetCaption(text);
    }
    void UpdateViews(CChannel* pHint) override {
        if (m_pInner) m_pInner->UpdateViews(pHint);
    }
    void ChannelsChanged() override {
        if (m_pInner) m_pInner->ChannelsChanged();
    }
    bool IsEnglish() const override { return m_bEnglish; }
    // Read directly by the command functions. The list goes with this object, so a reply must be
    // completed while the capture is still in scope.
    std::vector<std::string> m_messages;

private:
    // The order of these members is the order in which the constructor fills them: m_bEnglish is
    // worked out from m_pInner, and m_bOwnLanguage from both.
    CMorvalenDoc& m_doc;
    IDocumentUI* m_pInner;
    const bool m_bEnglish;
    const bool m_bOwnLanguage;
    bool m_bCaptionChanged = false;
    locale_t m_oldLocale = nullptr;
};

// One field of a reply: a JSON member and, for people, a column or a line
// (values escaped there). A field without a key is for people only; one
// without a text, for JSON only.
struct CField {
    std::string key;
    std::string json;  // the value as JSON text
    // Nothing and an empty string differ: in a row, an absent text drops its column together with
    // the separator, while an empty one keeps the column.
    std::optional<std::string> text;
};

// Fields in JSON's order: an object to JSON, a row or a line to people.
class CRecord {
public:
    // Returns the record itself so that calls can be chained. The order of the calls is the order
    // of the output.
    CRecord& Add(std::string key, std::string json, std::optional<std::string> text) {
        m_fields.push_back({std::move(key), std::move(json), std::move(text)});
        return *this;
    }
    // A string: exact in JSON, escaped for people.
    CRecord& Str(std::string key, const std::string& value) {
        return Add(std::move(key), JsonString(value), Shown(value));
    }
    CRecord& Num(std::string key, long long n, std::optional<std::string> text) {
        return Add(std::move(key), std::to_string(n), std::move(text));
    }
    CRecord& Bool(std::string key, bool b, std::optional<std::string> text) {
        return Add(std::move(key), b ? "true" : "false", std::move(text));
    }
    CRecord& Add(CField field) {
        m_fields.push_back(std::move(field));
        return *this;
    }
    const std::vector<CField>& Fields() const { return m_fields; }
    std::string Json() const {
        std::string out = "{";
        // A length above 1 means that something follows the opening brace, so a comma is due. Keys
        // are written without escaping and must therefore be plain names, as the literals passed
        // in here are.
        for (const CField& f : m_fields)
            if (!f.key.empty()) out += (out.size() > 1 ? ",\"" : "\"") + f.key + "\":" + f.json;
        return out + "}";
    }
    std::string Text(const char* separator) const {
        std::string out;
        // A flag rather than out.empty(): a first column with an empty text must still be followed
        // by a separator.
        bool bFirst = true;
        for (const CField& f : m_fields)
            if (f.text) {
                out += (bFirst ? "" : separator) + *f.text;
                bFirst = false;
            }
        return out;
    }

private:
    std::vector<CField> m_fields;
};

// A list of records: a JSON array, and one line each for people (or
// emptyText when there is none).
CField List(std::string key, const std::vector<CRecord>& rows, const char* separator,
            const std::string& emptyText) {
    // This declares two strings, json starting with the bracket and text empty. Two rows of a name
    // and a count come out as [{...},{...}] and as two lines, with separator between the columns
    // of each.
    std::string json = "[", text;
    for (const CRecord& row : rows) {
        json += (json.size() > 1 ? "," : "") + row.Json();
        text += (text.empty() ? "" : "\n") + row.Text(separator);
    }
    return {std::move(key), json + "]", rows.empty() ? emptyText : text};
}

// A list of paths: a JSON array of strings, and one a line for people as
// they are (what a script reads back).
CField Paths(std::string key, const std::vector<std::string>& paths) {
    std::string json, text;
    for (const std::string& path : paths) {
        json += (json.empty() ? "" : ",") + JsonString(path);
        // Each path ends in its own line break, and CReply::Text adds no second one. With no paths
        // the JSON is [] and the text is empty, so nothing at all is printed.
        text += path + "\n";
    }
    return {std::move(key), "[" + json + "]", text};
}

// What every verb answers: its status and either a sentence (a change, a
// refusal) or a document of fields. Render writes both forms from it.
struct CReply {
    int nStatus = kCtlOk;
    // A sentence: for people with values escaped (Shown), and exact.
    std::string strText, strMessage;
    bool bDocument = false;
    CRecord document;

    // Sets bDocument, which makes Text and Json read the fields and ignore the two sentence
    // strings.
    static CReply Document(CRecord fields, int nStatus = kCtlOk) {
        CReply r;
        r.nStatus = nStatus;
        r.bDocument = true;
        r.document = std::move(fields);
        return r;
    }
    // For people: a sentence as it is, a document's fields one a line.
    std::string Text() const {
        if (!bDocument) return strText;
        std::string out;
        for (const CField& f : document.Fields()) {
            // A field that is empty for people leaves no blank line behind.
            if (!f.text || f.text->empty()) continue;
            out += *f.text;
            // A field that brings its own final line break, such as the metrics text or a list of
            // paths, is not given another.
            if (out.back() != '\n') out += '\n';
        }
        return out;
    }
    std::string Json() const {
        // A document's JSON carries no "ok" member; a client learns the outcome from the status,
        // the first field of Encode.
        if (bDocument) return document.Json();
        return "{\"ok\":" + std::string(nStatus == 0 ? "true" : "false") +
               ",\"message\":" + JsonString(strMessage) + "}";
    }
    // The outcome an audit line gives: exact where a sentence has it.
    std::string Outcome() const { return bDocument ? Text() : strMessage; }
    std::string Encode() const {
        // The field order of status, text and JSON is the format the client reads. Both forms are
        // sent every time, so the server need not know which one was asked for.
        std::string text = Text();
        if (!text.empty() && text.back() != '\n') text += '\n';
        return platform::EncodeFields({std::to_string(nStatus), text, Json()});
    }
    // Adds a line to both forms (a message the server composed itself).
    void AddLine(const std::string& line) {
        // Works for sentences only: a document's output does not read these strings, so a line
        // added to one would be lost.
        strText += "\n" + line;
        strMessage += "\n" + line;
    }
};

std::string Exact(const std::string& s) { return s; }

// A reply of one sentence: compose(show) is called with Shown for the text
// and with Exact for the JSON message, so values are escaped only for people.
template <class Compose>
CReply Say(Compose compose, int nStatus = kCtlOk) {
    CReply r;
    r.nStatus = nStatus;
    r.strText = compose(Shown);
    r.strMessage = compose(Exact);
    return r;
}

// A reply that names no value (or only values the server composed).
CReply Plain(const std::string& text, int nStatus) {
    // The lambda ignores the function it is handed, so both forms get the same text. A value taken
    // from the request needs Say, or Shown beforehand.
    return Say([&](auto) { return text; }, nStatus);
}

// The default status is for a request that was understood but cannot be done; callers pass
// kCtlUsage when the request itself is malformed.
CReply Refuse(const std::string& text, int nStatus = kCtlRefused) { return Plain(text, nStatus); }

// A text bound for a chat block: a line break there would end its field
// (two, the block) and the rest would read as fields of their own.
bool OneLine(const std::string& utf8, const char* what, std::string& why) {
    if (utf8.find_first_of("\r\n") == std::string::npos) return true;
    why = std::string("the ") + what + " cannot hold a line break";
    return false;
}

// Terminal text (UTF-8) to the server's Shift_JIS: a character Shift_JIS
// lacks as its reference, as the door keeps a browser's text. Only text that
// is not UTF-8 is refused (why is set).
bool ToSjis(const std::string& utf8, const char* what, std::string& out, std::string& why) {
    // Cleared first, so that a refused text does not leave an earlier value behind in out.
    out.clear();
    if (IsUtf8Text(utf8)) {
        out = Utf8ToCp932Refs(utf8);
        return true;
    }
    why = std::string("the ") + what + " is not UTF-8 text";
    return false;
}

// show is Shown or Exact, handed on from Say, so that one set of sentences serves both forms. The
// name is expected in UTF-8, as the asker sent it.
template <class Show>
std::string RefusalText(EChannelRefusal r, const std::string& nameUtf8, Show show) {
    switch (r) {
        case EChannelRefusal::NameEmpty:
            return "a channel name must not be empty";
        case EChannelRefusal::NameTaken:
            return "a channel named " + show(nameUtf8) + " exists";
        case EChannelRefusal::NameReserved:
            return show(nameUtf8) +
                   " is a section of the server's own settings, not a channel name";
        case EChannelRefusal::NameControl:
            return "a channel name must not hold control characters";
        case EChannelRefusal::NameBlank:
            return "a channel name must not begin or end with a blank";
        case EChannelRefusal::NameBracket:
            return "a channel name must not hold [ or ]";
        case EChannelRefusal::NameUnreadable:
            return "the settings file would not read the channel name " + show(nameUtf8) +
                   " back as it is";
        case EChannelRefusal::NoSuchChannel:
            return "no channel named " + show(nameUtf8);
        // The general sentence for a failed save; ChannelCommand prefers the message the document
        // itself gave, when one was captured.
        case EChannelRefusal::NotSaved:
            return "nothing changed: the settings file cannot be saved";
        case EChannelRefusal::None:
            break;
    }
    return "";
}

// From one day on, the days stand in front and the hours wrap at 24: 90061 gives "1d 01:01:01".
// Below that, 3661 gives "01:01:01".
std::string Duration(long long s) {
    char buf[64];
    if (s >= 86400)
        snprintf(buf, sizeof buf, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24,
                 s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// Takes seconds since the epoch. %z writes the offset without a colon, as in +0900, so the time
// can be read without knowing the server's zone.
std::string LocalIso(long long t) {
    time_t tt = static_cast<time_t>(t);
    tm local{};
    localtime_r(&tt, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    return buf;
}

int MemberCount(const CChannel& c) {
    int n = 0;
    // A channel's list also holds connections that have not logged in; these are not counted, and
    // Members leaves them out as well, so the two answers agree.
    for (const CChatSocket* p : c.Members()) n += p->IsLoggedIn() ? 1 : 0;
    return n;
}

// Serves as a nested object in JSON and, joined with ", ", as a phrase such as "running, port 80,
// every address". An empty address is shown as "every address" but stays an empty string in JSON.
CRecord Service(bool bRunning, int nPort, const std::string& address) {
    CRecord service;
    service.Bool("running", bRunning, bRunning ? "running" : "stopped")
        .Num("port", nPort, "port " + std::to_string(nPort))
        .Add("address", JsonString(address), address.empty() ? "every address" : Shown(address));
    return service;
}

CReply Status(CMorvalenDoc& doc) {
    // Composed from the English words whatever the asker's language, so the status caption is the
    // same for every reader and every script.
    char caption[128];
    snprintf(caption, sizeof caption, core::en::kCaptionFormat,
             doc.IsWebRunning() ? core::en::kRunning : core::en::kStopped,
             doc.IsChatRunning() ? core::en::kRunning : core::en::kStopped);
    const long long up = doc.GetUptimeSeconds();
    const std::string settings = CMorvalenDoc::GetSettingsFile(),
                      serverName = Utf8(web::g_serverName.Get());
    const CRecord web =
        Service(doc.IsWebRunning(), core::g_webPort.Get(), core::g_webAddress.Get());
    const CRecord chat =
        Service(doc.IsChatRunning(), chat::g_chatPort.Get(), core::g_chatAddress.Get());
    std::vector<CRecord> channels;
    for (const CChannel& c : doc.ChatService()->Channels()) {
        const int n = MemberCount(c);
        const std::string name = Utf8(c.Name());
        // emplace_back returns the new record, which the chained calls then fill. With the blank
        // as separator below, a row reads "channel lobby: 1 member".
        channels.emplace_back()
            .Add("name", JsonString(name), "channel " + Shown(name) + ":")
            .Num("members", n, std::to_string(n) + (n == 1 ? " member" : " members"));
    }
    CRecord fields;
    fields.Add("caption", JsonString(caption), caption)
        .Add("version", JsonString(MORVALEN_VERSION), std::string("version: ") + MORVALEN_VERSION)
        .Num("uptime", up, "uptime:  " + Duration(up))
        .Num("pid", getpid(), "pid:     " + std::to_string(getpid()))
        .Add("settings", JsonString(settings), "settings: " + Shown(settings))
        .Add("server_name", JsonString(serverName), "server name: " + Shown(serverName))
        .Add("web", web.Json(), "web:  " + web.Text(", "))
        .Add("chat", chat.Json(), "chat: " + chat.Text(", "));
    fields.Add(List("channels", channels, " ", "no channels"));
    // A health check's answer: a service that should run and does not.
    const bool bDown =
        (doc.IsWebWanted() && !doc.IsWebRunning()) || (doc.IsChatWanted() && !doc.IsChatRunning());
    return CReply::Document(std::move(fields), bDown ? kCtlRefused : kCtlOk);
}

CReply Channels(CMorvalenDoc& doc) {
    std::vector<CRecord> rows;
    for (const CChannel& c : doc.ChatService()->Channels()) {
        const int n = MemberCount(c);
        const std::string message = Utf8(c.Message());
        const std::string shown = Shown(message);  // line breaks as \n
        // Only whether a password is set goes out, not the stored value.
        const bool bPassword = !c.Password().empty();
        rows.emplace_back()
            .Str("name", Utf8(c.Name()))
            .Num("members", n, std::to_string(n) + (n == 1 ? " member" : " members"))
            .Bool("password", bPassword,
                  bPassword ? std::optional<std::string>("password") : std::nullopt)
            .Add("message", JsonString(message),
                 shown.empty() ? std::nullopt : std::optional<std::string>(shown));
    }
    // An open channel has no password column, so its message moves one column to the left for
    // people: a script that needs fixed fields should take the JSON, where "password" is always
    // given.
    return CReply::Document(CRecord().Add(List("channels", rows, "\t", "no channels")));
}

CReply Members(CMorvalenDoc& doc, const std::map<std::string, std::string>& kv) {
    // Stays null when no name was given, which then means every channel. A name that matches no
    // channel is refused rather than answered with an empty list.
    const CChannel* pOnly = nullptr;
    if (auto it = kv.find("name"); it != kv.end()) {
        std::string name, why;
        if (!ToSjis(it->second, "name", name, why)) return Refuse(why);
        pOnly = doc.FindChannel(name);
        if (!pOnly)
            return Say([&](auto show) { return "no channel named " + show(it->second); },
                       kCtlRefused);
    }
    std::vector<CRecord> rows;
    for (const CChannel& c : doc.ChatService()->Channels()) {
        // Compares addresses, which works because FindChannel and Channels hand out the same
        // objects, not copies.
        if (pOnly && &c != pOnly) continue;
        for (const CChatSocket* p : c.Members()) {
            if (!p->IsLoggedIn()) continue;
            rows.emplace_back()
                .Str("channel", Utf8(c.Name()))
                .Str("name", Utf8(p->User()))
                .Str("address", p->PeerAddr())
                .Str("login", LocalIso(p->LoginTime()))
                .Str("state", p->IsMuted() ? "muted" : "active");
        }
    }
    return CReply::Document(CRecord().Add(List("members", rows, "\t", "no members")));
}

// The message as the window keeps it: CR LF between lines.
std::string MessageLines(const std::string& sjis) {
    // A CR before an LF is dropped and each LF then writes the full pair, so "a\nb" and "a\r\nb"
    // both become "a\r\nb". A lone CR is kept. Going byte by byte is sound in Shift_JIS, whose
    // second bytes start at 0x40 and so cannot look like CR or LF.
    std::string out;
    for (size_t i = 0; i < sjis.size(); ++i) {
        if (sjis[i] == '\r' && i + 1 < sjis.size() && sjis[i + 1] == '\n') continue;
        if (sjis[i] == '\n') {
            out += "\r\n";
            continue;
        }
        out += sjis[i];
    }
    return out;
}

// With the server's messages of the request (a save that could not be
// made) the change stands in memory but the request failed.
CReply Finish(const CCaptureUI& capture, CReply r) {
    // Any captured message turns the reply into a refusal, even when the change itself went
    // through. The sentence about the change stays first and the messages follow, one a line.
    for (const std::string& m : capture.m_messages) {
        r.AddLine(m);
        r.nStatus = kCtlRefused;
    }
    return r;
}

// A password is never shown, not even one character of it.
bool PasswordToSjis(const std::string& utf8, std::string& out, std::string& why) {
    if (utf8.empty()) {
        why = "an empty password is no password; to remove one, use --no-password";
        return false;
    }
    // The reason from ToSjis is thrown away, and a fixed sentence that cannot hold any part of the
    // value is given instead.
    std::string ignored;
    if (ToSjis(utf8, "password", out, ignored)) return true;
    why = "the password is not UTF-8 text";
    return false;
}

CReply ChannelCommand(CMorvalenDoc& doc, const std::string& verb,
                      const std::map<std::string, std::string>& kv, bool bEnglish) {
    auto nameIt = kv.find("name");
    if (nameIt == kv.end()) return Refuse("a channel name is needed", kCtlUsage);
    const std::string& nameUtf8 = nameIt->second;
    CChannelChange change;
    std::string why;
    if (!ToSjis(nameUtf8, "name", change.strName, why)) return Refuse(why);
    // A change that could not be saved was undone; the document said why.
    auto refused = [&](EChannelRefusal r, const std::string& name,
                       const CCaptureUI* pCapture = nullptr) {
        // The last captured message is the most specific account of the failed save. It passes
        // through show like any other value, so it is escaped for people.
        if (r == EChannelRefusal::NotSaved && pCapture && !pCapture->m_messages.empty())
            return Say([&](auto show) { return show(pCapture->m_messages.back()); }, kCtlRefused);
        return Say([&](auto show) { return RefusalText(r, name, show); }, kCtlRefused);
    };
    // Without a status this gives kCtlOk. The name in the sentence is the one the asker sent, so
    // after a rename it is still the old name.
    auto done = [&](const std::string& what, const char* tail) {
        return Say([&](auto show) { return what + show(nameUtf8) + tail; });
    };
    // Handled first because removal needs the name alone; the other arguments are not even
    // converted.
    if (verb == "channel-remove") {
        CCaptureUI capture(doc, bEnglish);
        EChannelRefusal r = RemoveChannelsChecked(doc, {change.strName});
        if (r != EChannelRefusal::None) return refused(r, nameUtf8, &capture);
        return Finish(capture, done("removed channel ", ""));
    }
    if (auto it = kv.find("newname"); it != kv.end())
        if (!ToSjis(it->second, "new name", change.strNewName, why)) return Refuse(why);
    if (auto it = kv.find("message"); it != kv.end()) {
        std::string sjis;
        if (!ToSjis(it->second, "message", sjis, why)) return Refuse(why);
        // The flag tells an empty message, which clears the text, from no message argument, which
        // leaves it alone.
        change.bMessage = true;
        change.strMessage = MessageLines(sjis);
    }
    if (auto it = kv.find("password"); it != kv.end()) {
        // Being tested first, a password wins over "nopassword" when a request holds both.
        if (!PasswordToSjis(it->second, change.strPassword, why)) return Refuse(why);
        change.password = CChannelChange::EPassword::Set;
    } else if (kv.count("nopassword")) {
        change.password = CChannelChange::EPassword::Clear;
    }
    // Created only once every argument has been converted, so that a refused argument never
    // touches the document's front end. It lives until the return values below have been built
    // from its messages.
    CCaptureUI capture(doc, bEnglish);
    if (verb == "channel-add") {
        EChannelRefusal r = AddChannelChecked(doc, change);
        if (r != EChannelRefusal::None) return refused(r, nameUtf8, &capture);
        return Finish(
            capture,
            done("added channel ",
                 change.password == CChannelChange::EPassword::Set ? " with a password" : ""));
    }
    // When a rename was asked for, a refusal is about the new name, except for NoSuchChannel,
    // where the name looked up was the old one.
    EChannelRefusal r = ChangeChannelChecked(doc, change);
    if (r != EChannelRefusal::None)
        return refused(r,
                       r == EChannelRefusal::NoSuchChannel || !kv.count("newname")
                           ? nameUtf8
                           : kv.at("newname"),
                       &capture);
    return Finish(capture, done("changed channel ", ""));
}

CReply ServiceCommand(CMorvalenDoc& doc, const std::string& verb, bool bEnglish) {
    const bool bWeb = verb.rfind("web-", 0) == 0;
    // The last five characters decide: "web-start" ends in "start", "web-stop" in "-stop". The
    // length test keeps the subtraction from going below zero.
    const bool bStart = verb.size() > 5 && verb.substr(verb.size() - 5) == "start";
    const char* name = bWeb ? "web" : "chat";
    const bool bRunning = bWeb ? doc.IsWebRunning() : doc.IsChatRunning();
    // This test is what makes the toggle below usable: asking to start a running service would
    // otherwise stop it. Repeating a command is therefore harmless and answers kCtlOk.
    if (bStart == bRunning)
        return Plain(std::string("the ") + name + " service is already " +
                         (bRunning ? "running" : "stopped"),
                     kCtlOk);
    CCaptureUI capture(doc, bEnglish);
    // As the window's menu item: a toggle of the running state.
    if (bWeb)
        doc.OnWebServer();
    else
        doc.OnChatServer();
    // The state is read again because the toggle may fail, for example when the port cannot be
    // used; the status tells whether the wanted state was reached.
    const bool bNow = bWeb ? doc.IsWebRunning() : doc.IsChatRunning();
    CReply r = Plain(std::string("the ") + name + " service is " + (bNow ? "running" : "stopped"),
                     bNow == bStart ? kCtlOk : kCtlRefused);
    // Unlike in Finish, messages do not change the status here: a service that reached the wanted
    // state with a warning still answers kCtlOk.
    for (const std::string& m : capture.m_messages) r.AddLine(m);
    return r;
}

CReply ReloadCommand(CMorvalenDoc& doc, bool bEnglish) {
    CCaptureUI capture(doc, bEnglish);
    std::string summary;
    bool ok = doc.Reload(summary);
    CReply r = Plain(summary, ok ? kCtlOk : kCtlRefused);
    // Warnings of the reload (lines that are not Shift_JIS) come with it.
    for (const std::string& m : capture.m_messages)
        if (m != summary) r.AddLine(m);
    return r;
}

// ---- Moderation ----------------------------------------------------------

// "10m", "2h", "1d", "30s", "1w", or plain seconds; false for anything else.
bool ParseDuration(const std::string& text, long long& seconds) {
    // Twelve characters at most keep std::stoll and the multiplication below far from overflow:
    // eleven nines times the 604800 seconds of a week is about 6 * 10^16.
    if (text.empty() || text.size() > 12) return false;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At least one digit and at most one character after the digits: "2h" passes with one digit
    // and one unit, "1h30m" has four characters left over and is refused.
    if (digits == 0 || text.size() - digits > 1) return false;
    const long long n = std::stoll(text.substr(0, digits));
    long long unit = 1;
    if (digits < text.size()) {
        switch (text[digits]) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            case 'w':
                unit = 7 * 86400;
                break;
            default:
                return false;
        }
    }
    // "2h" gives 2 * 3600 = 7200. Zero is no duration, so "0m" fails, and the upper limit is 100
    // years of 365 days.
    seconds = n * unit;
    return seconds > 0 && seconds <= 100LL * 365 * 86400;
}

// The channel of a ban or an announcement: channel=NAME, or all (every
// channel). False with a reply when neither or both are given, or the name
// does not convert.
bool ScopeOf(const std::map<std::string, std::string>& kv, std::string& channel, CReply& refusal,
             bool bAllByDefault = false) {
    const bool bAll = kv.count("all") != 0;
    auto it = kv.find("channel");
    // Both sides are equal when both or neither were given. The second half lets only "neither"
    // through, and only for a caller that takes every channel as the default; both together stay
    // an error.
    if (bAll == (it != kv.end()) && !(bAllByDefault && !bAll)) {
        refusal = Refuse("give a channel or --all", kCtlUsage);
        return false;
    }
    // From here on an empty channel stands for every channel; ScopeText and the list of bans read
    // it that way.
    channel.clear();
    if (it == kv.end()) return true;
    std::string why;
    if (ToSjis(it->second, "channel name", channel, why)) return true;
    refusal = Refuse(why);
    return false;
}

template <class Show>
std::string ScopeText(const std::string& channelUtf8, Show show) {
    return channelUtf8.empty() ? "every channel" : show(channelUtf8);
}

// Zero is the mark of a ban without an end.
std::string Until(long long t) { return t ? LocalIso(t) : "no end"; }

CReply KickCommand(CMorvalenDoc& doc, const std::map<std::string, std::string>& kv) {
    auto c = kv.find("channel"), n = kv.find("name");
    if (c == kv.end() || n == kv.end()) return Refuse("kick needs a channel and a name", kCtlUsage);
    std::string channel, name, reason, why;
    // The two conversions share why; the second runs only if the first succeeded, so the sentence
    // belongs to the argument that failed.
    if (!ToSjis(c->second, "channel name", channel, why) || !ToSjis(n->second, "name", name, why))
        return Refuse(why);
    const std::string reasonUtf8 = kv.count("reason") ? kv.at("reason") : "";
    // Checked before anything is done to the member, so a bad reason leaves the member logged in.
    if (!OneLine(reasonUtf8, "reason", why)) return Refuse(why, kCtlUsage);
    if (!ToSjis(reasonUtf8, "reason", reason, why)) return Refuse(why);
    switch (KickMember(doc, channel, name, reason)) {
        case EModeration::NoSuchChannel:
            return Say([&](auto show) { return "no channel named " + show(c->second); },
                       kCtlRefused);
        case EModeration::NoSuchMember:
            return Say(
                [&](auto show) {
                    return "no member named " + show(n->second) + " is logged in to " +
                           show(c->second);
                },
                kCtlRefused);
        default:
            break;
    }
    return Say([&](auto show) {
        return "logged " + show(n->second) + " off " + show(c->second) +
               (reasonUtf8.empty() ? "" : " (" + show(reasonUtf8) + ")");
    });
}

CReply BanCommand(CMorvalenDoc& doc, const std::string& verb,
                  const std::map<std::string, std::string>& kv) {
    CReply refusal;
    // Filled step by step and handed to SetBan whole; unban uses only its kind, channel and
    // target.
    chat::CBan ban;
    if (!ScopeOf(kv, ban.strChannel, refusal)) return refusal;
    const std::string channelUtf8 = kv.count("channel") ? kv.at("channel") : "";
    auto t = kv.find("target");
    if (t == kv.end() || t->second.empty())
        return Refuse(verb + " needs a name or an address", kCtlUsage);
    std::string why;
    // An empty result means the target is not an address and is taken as a name. Otherwise the
    // normalised form is stored and shown, and since ban and unban both pass here, they compare
    // the same spelling.
    const std::string address = chat::CBanList::NormalAddress(t->second);
    ban.eKind = address.empty() ? chat::CBan::EKind::kName : chat::CBan::EKind::kAddress;
    if (!address.empty())
        ban.strTarget = address;
    else if (!ToSjis(t->second, "name", ban.strTarget, why))
        return Refuse(why);
    const std::string targetUtf8 = address.empty() ? t->second : address;
    const char* kind = address.empty() ? "name " : "address ";
    // Returns before "for" and "reason" are read, which only a new ban needs.
    if (verb == "unban") {
        const EModeration r = LiftBan(ban.eKind, ban.strChannel, ban.strTarget, why);
        if (r == EModeration::NoSuchBan)
            return Say(
                [&](auto show) {
                    return "no ban of " + std::string(kind) + show(targetUtf8) + " in " +
                           ScopeText(channelUtf8, show);
                },
                kCtlRefused);
        if (r != EModeration::None) return Refuse(why);
        return Say([&](auto show) {
            return "lifted the ban of " + std::string(kind) + show(targetUtf8) + " in " +
                   ScopeText(channelUtf8, show);
        });
    }
    ban.tSince = chat::CBanList::Now();
    if (auto f = kv.find("for"); f != kv.end()) {
        long long seconds = 0;
        if (!ParseDuration(f->second, seconds))
            return Say(
                [&](auto show) {
                    return "--for " + show(f->second) +
                           " is no duration (a number with s, m, h, d or w: 10m, 2h, 1d)";
                },
                kCtlUsage);
        // Counted from tSince rather than from a second reading of the clock, so "2h" gives an end
        // exactly 7200 seconds after the start. Without "for", no end is set here, and a zero
        // tUntil is reported as "with no end".
        ban.tUntil = ban.tSince + seconds;
    }
    const std::string reasonUtf8 = kv.count("reason") ? kv.at("reason") : "";
    if (!OneLine(reasonUtf8, "reason", why)) return Refuse(why, kCtlUsage);
    if (!ToSjis(reasonUtf8, "reason", ban.strReason, why)) return Refuse(why);
    // Not the asker's own claim: the table's handler overwrites "who" in the map before this
    // function runs.
    ban.strWho = kv.count("who") ? kv.at("who") : "";
    int nRemoved = 0;
    // Besides storing the ban, SetBan reports through nRemoved how many members it logged off,
    // which ends the sentence when it is not zero.
    switch (SetBan(doc, ban, nRemoved, why)) {
        case EModeration::NoSuchChannel:
            return Say([&](auto show) { return "no channel named " + show(channelUtf8); },
                       kCtlRefused);
        case EModeration::None:
            break;
        default:
            return Refuse("nothing changed: " + why);
    }
    return Say([&](auto show) {
        return "banned " + std::string(kind) + show(targetUtf8) + " from " +
               ScopeText(channelUtf8, show) +
               (ban.tUntil ? " until " + LocalIso(ban.tUntil) : std::string(" with no end")) +
               (reasonUtf8.empty() ? "" : " (" + show(reasonUtf8) + ")") +
               (nRemoved ? "; logged off " + std::to_string(nRemoved) +
                               (nRemoved == 1 ? " member" : " members")
                         : "");
    });
}

CReply BansCommand() {
    std::vector<CRecord> rows;
    for (const chat::CBan& b : chat::Bans().List()) {
        const bool bName = b.eKind == chat::CBan::EKind::kName;
        const std::string channel = Utf8(b.strChannel), reason = Utf8(b.strReason);
        // Every channel is null in JSON, where no channel name can be confused with it, and "*"
        // for people. "since" has no text and so appears in JSON only; an absent reason leaves out
        // the last column.
        rows.emplace_back()
            .Add("channel", channel.empty() ? "null" : JsonString(channel),
                 channel.empty() ? std::string("*") : Shown(channel))
            .Str("kind", bName ? "name" : "address")
            .Str("target", Utf8(b.strTarget))
            .Add("until", b.tUntil ? JsonString(LocalIso(b.tUntil)) : "null", Until(b.tUntil))
            .Add("since", JsonString(LocalIso(b.tSince)), std::nullopt)
            .Str("by", b.strWho)
            .Add("reason", JsonString(reason),
                 reason.empty() ? std::nullopt : std::optional<std::string>(Shown(reason)));
    }
    return CReply::Document(CRecord().Add(List("bans", rows, "\t", "no bans")));
}

CReply AnnounceCommand(CMorvalenDoc& doc, const std::map<std::string, std::string>& kv) {
    CReply refusal;
    std::string channel;
    // The last argument makes every channel the default, so announce works without --all, while a
    // ban must say what it covers.
    if (!ScopeOf(kv, channel, refusal, true)) return refusal;
    const std::string channelUtf8 = kv.count("channel") ? kv.at("channel") : "";
    auto t = kv.find("text");
    if (t == kv.end()) return Refuse("announce needs a text", kCtlUsage);
    std::string text, why;
    if (!OneLine(t->second, "text", why)) return Refuse(why, kCtlUsage);
    if (!ToSjis(t->second, "text", text, why)) return Refuse(why);
    int nMembers = 0;
    if (Announce(doc, channel, text, nMembers) == EModeration::NoSuchChannel)
        return Say([&](auto show) { return "no channel named " + show(channelUtf8); }, kCtlRefused);
    return Say([&](auto show) {
        // The count comes from Announce, so zero members is a success and not a refusal.
        return "announced to " + std::to_string(nMembers) +
               (nMembers == 1 ? " member" : " members") + " in " + ScopeText(channelUtf8, show);
    });
}

// What a request asked for, as the audit line says it: the verb and its
// arguments, a password never.
std::string DescribeRequest(const std::vector<std::string>& args) {
    std::string out = args.empty() ? std::string("(nothing)") : args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string key = args[i].substr(0, args[i].find('='));
        // These two say how and by whom the request was made, not what was asked. So channel-set
        // with name=lobby, password=x and lang=en is recorded as "channel-set name=lobby
        // password=(set)".
        if (key == "lang" || key == "who") continue;
        out += " " + (key == "password" ? std::string("password=(set)") : args[i]);
    }
    return out;
}

}  // namespace

std::string EscapeForTerminal(const std::string& utf8, bool bKeepLayout) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // Comes before the switch, so with the layout kept these three pass raw while other
        // controls are still escaped.
        if (bKeepLayout && (c == '\n' || c == '\t' || c == '\\')) {
            out += static_cast<char>(c);
            continue;
        }
        const char* named = nullptr;
        switch (c) {
            case '\\':
                named = "\\\\";
                break;
            case '\n':
                named = "\\n";
                break;
            case '\t':
                named = "\\t";
                break;
            case '\a':
                named = "\\a";
                break;
            case '\b':
                named = "\\b";
                break;
            case '\f':
                named = "\\f";
                break;
            case '\v':
                named = "\\v";
                break;
            case '\r':
                // The continue belongs to the for loop: the CR of a CR LF pair is dropped and the
                // LF follows by itself, so a pair shows as a single \n.
                if (i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
                named = "\\r";
                break;
            default:
                break;
        }
        if (named) {
            out += named;
            continue;
        }
        // The first byte gives the length of the sequence. n stays 0 for a control character, DEL,
        // a stray continuation byte, and C0, C1 and F5 upwards, which begin no character in UTF-8.
        size_t n = 0;
        if (c >= 0x20 && c < 0x7F)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4;
        // The length is tested before the following bytes are read, so a sequence cut off at the
        // end of the string is not read past it.
        bool bWhole = n > 0 && i + n <= utf8.size();
        for (size_t k = 1; bWhole && k < n; ++k)
            bWhole = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        // C1 controls (U+0080 to U+009F) act on terminals as ESC sequences do.
        const bool bC1 =
            bWhole && n == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0;
        if (!bWhole || bC1) {
            // A bad byte is escaped alone and the loop resumes at the very next one, so a good
            // character after it survives. A C1 control is a whole character of two bytes: C2 9B
            // leaves as \xc2\x9b, and i skips its second byte below.
            for (size_t k = 0; k < (bC1 ? 2 : 1); ++k) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(utf8[i + k]));
                out += buf;
            }
            i += bC1 ? 1 : 0;
            continue;
        }
        out.append(utf8, i, n);
        // The loop's own ++i adds the last step.
        i += n - 1;
    }
    return out;
}

// ---- Shared files ------------------------------------------------------------

CReply Shares(const std::map<std::string, std::string>& kv) {
    std::string channel;
    // Points at channel, which must stay alive until ListShares has run; null asks for the shares
    // of every channel. The name is not looked up among the channels here, unlike in Members.
    const std::string* pOnly = nullptr;
    if (auto it = kv.find("name"); it != kv.end()) {
        std::string why;
        if (!ToSjis(it->second, "name", channel, why)) return Refuse(why);
        pOnly = &channel;
    }
    std::vector<CRecord> rows;
    for (const chat::CShareInfo& s : chat::ListShares(pOnly)) {
        // The store keeps milliseconds, LocalIso takes seconds.
        const std::string time = LocalIso(s.nTimeMs / 1000);
        // The id leads in JSON and ends a line for people.
        rows.emplace_back()
            .Add("id", JsonString(s.strId), std::nullopt)
            .Str("channel", Utf8(s.strChannel))
            .Str("member", Utf8(s.strMember))
            .Str("name", s.strName)
            .Add("type", JsonString(s.strType), std::nullopt)
            .Num("size", s.nSize, std::to_string(s.nSize))
            .Str("time", time)
            .Add("", "", s.strId);
    }
    return CReply::Document(CRecord().Add(List("shares", rows, "\t", "no shared files")));
}

CReply ShareRemove(const std::map<std::string, std::string>& kv) {
    auto it = kv.find("id");
    const std::string id = it == kv.end() ? "" : it->second;
    if (!chat::RemoveShare(id))
        return Say([&](auto show) { return "no shared file " + show(id); }, kCtlRefused);
    // A removed id is one the store made: nothing in it to escape.
    return CReply::Document(CRecord().Add("removed", JsonString(id), "removed " + id));
}

// Beside the real file, so that a link and its target find the same server
// (the lock is taken on the real file too).
std::string DefaultControlPath(const std::string& settingsFile) {
    // The ending is added to the whole file name: setting.ini gives setting.ini.sock. Parse and
    // HelpText in the command line use this function too, so they name the same socket.
    return platform::RealFilePath(settingsFile) + ".sock";
}

namespace {

// One request as the verbs' handlers see it.
struct CRequest {
    // verb and who refer to strings owned by the caller of RunRequest, so a request must not be
    // kept after its handler returns. kv is its own copy, and handlers may change it.
    CMorvalenDoc& doc;
    const std::string& verb;
    std::map<std::string, std::string> kv;  // its arguments, one value per key
    bool bEnglish;                          // the asker's locale is not Japanese
    const std::string& who;                 // as the audit names the asker
};

CReply SearchFiles(CRequest& q) {
    // morvalenctl searches them itself: no search runs in the server.
    std::string name, why;
    auto it = q.kv.find("name");
    // An empty why tells a missing name from one that ToSjis refused.
    if (it == q.kv.end() || !ToSjis(it->second, "name", name, why))
        return Refuse(why.empty() ? "a channel name is needed" : why, kCtlUsage);
    const CChannel* p = q.doc.FindChannel(name);
    if (!p)
        return Say([&](auto show) { return "no channel named " + show(it->second); }, kCtlRefused);
    // Done before the paths go out, since the client reads the files itself and would otherwise
    // miss lines still waiting to be written.
    CChannel::FlushLogs();
    // A folder the settings name relatively is ours: morvalenctl runs
    // from a folder of its own.
    std::string here;
    // If the working folder cannot be read, here stays empty and relative paths go out as they
    // are.
    if (char cwd[PATH_MAX]; getcwd(cwd, sizeof cwd)) here = std::string(cwd) + "/";
    std::vector<std::string> paths;
    for (const chat::CLogFile& f :
         chat::ListChannelLogs(chat::g_chatLogDir.Get(), name, p->LogPath()))
        paths.push_back(f.strPath.starts_with('/') ? f.strPath : here + f.strPath);
    return CReply::Document(CRecord().Add(Paths("files", paths)));
}

// The verbs, one row each: whether it changes something (its outcome is
// audited) and its handler. A request is checked in this order: a verb at
// all, every key once, a row for the verb (else "unknown command"); the
// handler checks its own arguments.
struct CVerb {
    std::string_view strVerb;
    bool bChange;
    // A plain function pointer; the lambdas in the table convert to it only as long as they
    // capture nothing.
    CReply (*pHandler)(CRequest& q);
};

// A new verb needs a row here and a handler defined above. bChange decides on the audit, so a verb
// that alters anything must have true there. The listing of backup has no key, so its JSON is an
// empty object and only the text carries it.
constexpr CVerb kVerbs[] = {
    {"status", false, [](CRequest& q) { return Status(q.doc); }},
    {"metrics", false,
     [](CRequest& q) {
         const std::string text = RenderMetrics(q.doc);
         return CReply::Document(CRecord().Add("prometheus_text", JsonString(text), text));
     }},
    {"backup", false,
     [](CRequest& q) {
         std::string listing, why;
         if (!BackupListing(q.doc, listing, why)) return Refuse(why);
         return CReply::Document(CRecord().Add("", "", listing));
     }},
    {"channels", false, [](CRequest& q) { return Channels(q.doc); }},
    {"shares", false, [](CRequest& q) { return Shares(q.kv); }},
    {"share-remove", true, [](CRequest& q) { return ShareRemove(q.kv); }},
    {"members", false, [](CRequest& q) { return Members(q.doc, q.kv); }},
    {"channel-add", true,
     [](CRequest& q) { return ChannelCommand(q.doc, q.verb, q.kv, q.bEnglish); }},
    {"channel-set", true,
     [](CRequest& q) { return ChannelCommand(q.doc, q.verb, q.kv, q.bEnglish); }},
    {"channel-remove", true,
     [](CRequest& q) { return ChannelCommand(q.doc, q.verb, q.kv, q.bEnglish); }},
    {"web-start", true, [](CRequest& q) { return ServiceCommand(q.doc, q.verb, q.bEnglish); }},
    {"web-stop", true, [](CRequest& q) { return ServiceCommand(q.doc, q.verb, q.bEnglish); }},
    {"chat-start", true, [](CRequest& q) { return ServiceCommand(q.doc, q.verb, q.bEnglish); }},
    {"chat-stop", true, [](CRequest& q) { return ServiceCommand(q.doc, q.verb, q.bEnglish); }},
    {"search-files", false, SearchFiles},
    {"reload", true, [](CRequest& q) { return ReloadCommand(q.doc, q.bEnglish); }},
    {"kick", true, [](CRequest& q) { return KickCommand(q.doc, q.kv); }},
    {"ban", true,
     [](CRequest& q) {
         // Overwrites whatever the request itself sent as "who", so that the ban names the asker
         // as the socket identified it.
         q.kv["who"] = q.who;
         return BanCommand(q.doc, q.verb, q.kv);
     }},
    {"unban", true,
     [](CRequest& q) {
         q.kv["who"] = q.who;
         return BanCommand(q.doc, q.verb, q.kv);
     }},
    {"bans", false, [](CRequest&) { return BansCommand(); }},
    {"announce", true, [](CRequest& q) { return AnnounceCommand(q.doc, q.kv); }},
};

const CVerb* FindVerb(const std::string& verb) {
    for (const CVerb& v : kVerbs)
        if (verb == v.strVerb) return &v;
    // Null for an unknown verb; RunRequest answers that with a sentence, RunControlRequest leaves
    // the audit out.
    return nullptr;
}

CReply RunRequest(CMorvalenDoc& doc, const std::vector<std::string>& args, const std::string& who) {
    if (args.empty()) return Refuse("no command", kCtlUsage);
    CRequest q{doc, args[0], {}, false, who};
    for (size_t i = 1; i < args.size(); ++i) {
        // Only the first '=' splits, so "text=a=b" has the value "a=b". An argument without one,
        // such as "all", is a flag with an empty value; its presence is what counts.
        size_t eq = args[i].find('=');
        std::string key = args[i].substr(0, eq);
        // One value per key: a second could only come from a forged request.
        if (!q.kv.emplace(key, eq == std::string::npos ? "" : args[i].substr(eq + 1)).second)
            return Refuse("the request gives " + Shown(key) + " twice", kCtlUsage);
    }
    // count is asked first because operator[] would add an empty "lang" to the map.
    q.bEnglish = q.kv.count("lang") && q.kv["lang"] == "en";
    if (const CVerb* pVerb = FindVerb(q.verb)) return pVerb->pHandler(q);
    return Say([&](auto show) { return "unknown command " + show(q.verb); }, kCtlUsage);
}

}  // namespace

std::string RunControlRequest(CMorvalenDoc& doc, const std::vector<std::string>& args,
                              const std::string& who) {
    CReply r = RunRequest(doc, args, who);
    // Looked up from the arguments again, so a changing verb is audited even when RunRequest
    // refused it before its handler ran, as with a key given twice.
    const CVerb* pVerb = args.empty() ? nullptr : FindVerb(args[0]);
    if (pVerb && pVerb->bChange) {
        // An audit entry is one line: trailing breaks are cut off and those inside become blanks.
        // A successful channel-add is recorded as "channel-add name=lobby: added channel lobby".
        std::string outcome = r.Outcome();
        while (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
        for (char& c : outcome)
            if (c == '\n') c = ' ';
        core::Audit(
            r.nStatus == kCtlOk ? core::EAudit::kChange : core::EAudit::kRefusal,
            who.empty() ? "control" : who,
            DescribeRequest(args) + ": " + (r.nStatus == kCtlOk ? "" : "refused: ") + outcome);
    }
    return r.Encode();
}

bool CControlServer::Open(const std::string& path) {
    // The handler captures the document and not this object. It is called for as long as the
    // socket serves, so the document has to outlive the socket.
    CMorvalenDoc& doc = m_doc;
    auto handler = [&doc](const std::string& request, const platform::CControlSocket::CPeer& peer) {
        // Comes before any decoding, so a peer that is not allowed gets no byte of its request
        // interpreted. It still receives a proper reply, and the attempt is audited under its
        // user.
        if (!peer.bAllowed) {
            core::Audit(core::EAudit::kRefusal, core::AuditPeer(peer.uid),
                        "refused the control socket: neither root nor the server's user");
            return Refuse("permission denied: only root and the server's own user (" +
                          platform::UserName(geteuid()) + ") may use the control socket")
                .Encode();
        }
        std::vector<std::string> args;
        if (!platform::DecodeFields(request, args))
            return Refuse(
                       "the request is not understood (is morvalenctl of another version "
                       "than the server?)",
                       kCtlUsage)
                .Encode();
        return RunControlRequest(doc, args, core::AuditPeer(peer.uid));
    };
    if (m_socket.Open(path, handler)) return true;
    // Saved at once, because the calls that follow may set errno themselves.
    const int err = errno;
    // Without a front end the failure shows only in the return value. The format and its two
    // values, the path and the system's reason, are cut to the buffer's size by snprintf.
    if (IDocumentUI* pUI = doc.GetUI()) {
        char text[4096];
        snprintf(text, sizeof text,
                 doc.IsEnglish() ? core::en::kMsgControlFailed : core::kMsgControlFailed,
                 path.c_str(), strerror(err));
        pUI->ShowMessage(0, text, MessageIcon::Warning);
    }
    return false;
}

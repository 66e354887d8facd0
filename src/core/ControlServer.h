// The server side of morvalenctl: the control socket's requests, run on the
// document through the same operations as the window's menu and dialogs
// (ChannelEdit.h), answered in English (UTF-8) for people and as JSON.
//
// A request is a verb and key=value arguments (values UTF-8), as morvalenctl
// sends them; the reply is the exit status digit, a line feed, the text for
// people, a NUL byte and the JSON text.
#pragma once

#include <string>
#include <vector>

#include "platform/ControlSocket.h"

class CMorvalenDoc;

// Where a server on settingsFile listens when no --control is given: beside
// the file, as FILE.sock.
std::string DefaultControlPath(const std::string& settingsFile);

// Text for a terminal: control characters (C0, DEL and the C1 range) and
// bytes that are not UTF-8 escaped as C does (\n, \t, \x1b, \xc2\x9b), a
// backslash doubled, CR LF taken as one line break; so a name or message
// carries no terminal command and cannot break a line or a column. With
// bKeepLayout, line feeds, tabs and backslashes stay (a text whose values
// were escaped already).
std::string EscapeForTerminal(const std::string& utf8, bool bKeepLayout);

// A JSON string of UTF-8 text: exact for every character, control
// characters (C0, DEL, C1) escaped, so that the JSON carries none to a
// terminal.
std::string JsonString(const std::string& utf8);

// Exit statuses of morvalenctl.
enum { kCtlOk = 0, kCtlRefused = 1, kCtlUsage = 2 };

// Runs one request on doc and returns the reply; a request that changes
// something is audited as asked by who.
std::string RunControlRequest(CMorvalenDoc& doc, const std::vector<std::string>& args,
                              const std::string& who = "");

class CControlServer {
public:
    explicit CControlServer(CMorvalenDoc& doc) : m_doc(doc) {}
    // Opens the socket; on failure the operator is told and the server
    // runs on without it (false).
    bool Open(const std::string& path);
    void Close() { m_socket.Close(); }

private:
    CMorvalenDoc& m_doc;
    platform::CControlSocket m_socket;
};

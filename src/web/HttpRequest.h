// What a web request asked for, as the route table and its handlers see it:
// the decoded path, the query and its parameters, the head's headers, the
// peer, and whether a trusted proxy spoke for the peer. The exchange fills
// it while it reads the request; everyone else only reads it.
#pragma once

#include <map>
#include <string>

#include "net/Connection.h"
#include "net/LineReader.h"

class CHttpSocket;

namespace web {

class CHttpRequest {
public:
    using CEntries = net::CLineReader::CEntries;

    // The peer stays the connection's (a proxy's client or a late name
    // changes it there), the head the line reader's.
    CHttpRequest(const CConnection& conn, const CEntries& headers)
        : m_conn(conn), m_headers(headers) {}
    CHttpRequest(const CHttpRequest&) = delete;
    CHttpRequest& operator=(const CHttpRequest&) = delete;

    // Percent-decoded, cut at a zero byte, "../" and "..\" taken out.
    const std::string& Path() const { return m_strPath; }
    // As sent, after the '?'.
    const std::string& Query() const { return m_strQuery; }
    // The query's parameters, names lower-cased, values as sent.
    const CEntries& Params() const { return m_params; }
    // The value of the parameter name (given lower-cased); empty when absent.
    const std::string& Param(const char* name) const {
        static const std::string s_empty;
        auto it = m_params.find(name);
        return it == m_params.end() ? s_empty : it->second;
    }
    // Header names lower-cased.
    const CEntries& Headers() const { return m_headers; }
    const std::string& PeerAddr() const { return m_conn.PeerAddr(); }
    const std::string& PeerName() const { return m_conn.PeerName(); }
    // The peer is a trusted proxy: its X-Forwarded-* headers hold.
    bool IsFromProxy() const { return m_bFromProxy; }

private:
    // The exchange reads the request into it.
    friend class ::CHttpSocket;
    const CConnection& m_conn;
    const CEntries& m_headers;
    std::string m_strPath;
    std::string m_strQuery;
    CEntries m_params;
    bool m_bFromProxy = false;
};

}  // namespace web

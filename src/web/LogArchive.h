// The worker thread that packs a room-log copy into a one-entry ZIP archive
// in the temporary folder and hands the archive back to its connection.
//
// Hand-over: the worker reads m_strSendPath (the log copy) and
// m_strEntryName once, builds the archive, stores its path in m_strSendPath
// and only then sets m_bArchiveReady (release); the loop thread reads the
// path only after it saw the flag (acquire). The worker then posts
// OnArchiveReady to the loop, which re-arms the connection for writing and
// drops the worker's reference there, so the last Release always destroys on
// the loop thread. The worker touches no channel, member or log of the
// server, only the copy, the archive and these three fields.
//
// Temporary files: the copy is consumed by the worker on every path. An
// archive is held here from its creation until the loop thread takes it
// (TakeArchive: the file answer deletes it from then on) or it is deleted
// (DeleteArchive). At process exit, running workers are stopped between two
// pieces and every archive still held here is deleted, so a shutdown in the
// middle of a download leaves no file behind.
#pragma once

#include <string>

class CHttpSocket;

// Starts a detached worker, below normal priority, for pConn. The worker's
// reference is taken here, before the thread exists, so the connection
// cannot go away before the worker runs. False when no thread could be
// started; nothing is taken then.
bool StartLogArchive(CHttpSocket* pConn);

// The thread procedure; owns one reference on pConn. Returns 0.
int BuildLogArchive(CHttpSocket* pConn);

// Loop thread: the archive at path is now the file answer's to delete.
void TakeArchive(const std::string& path);
// The archive at path will not be sent; it is deleted.
void DeleteArchive(const std::string& path);

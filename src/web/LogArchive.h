// The workers that pack a room-log copy into a one-entry ZIP archive in the
// temporary folder and hand the archive back to its connection: a fixed pool
// of ArchiveWorkers threads (web/WebSettings.h: the cores, at most 8), so that
// parallel downloads cannot start a thread each; a thread idle for a few
// seconds ends, so a quiet server holds none. Requests beyond the pool
// wait their turn in arrival order; their connections keep their close-only
// interest meanwhile, as while their archive is built.
//
// Hand-over: the worker is given its work as a value (CArchiveJob: the log
// copy and the entry name), builds the archive and publishes its path
// through CHttpSocket::PublishArchive, which stores the path and only then
// sets the ready flag (release); the loop thread reads the path only after
// it saw the flag (acquire). The worker then posts OnArchiveReady to the
// loop, which re-arms the connection for writing and drops the worker's
// reference there, so the last Release always destroys on the loop thread.
// The worker touches no channel, member or log of the server, only the
// copy, the archive and what PublishArchive sets.
//
// Temporary files: the copy is consumed by the worker on every path. An
// archive is held here from its creation until the loop thread takes it
// (TakeArchive: the file answer deletes it from then on) or it is deleted
// (DeleteArchive). At process exit, running workers are stopped between two
// pieces and every archive still held here is deleted, so a shutdown in the
// middle of a download leaves no file behind.
#pragma once

#include <string>

#include "web/ZipWriter.h"

class CHttpSocket;

// One archive to build.
struct CArchiveJob {
    std::string strCopy;   // the log copy in the temporary folder; the worker consumes it
    std::string strEntry;  // the name of the log inside the archive, Shift_JIS
    // As stored (Shift_JIS), or name and lines given as UTF-8.
    CZipWriter::EForm eForm = CZipWriter::EForm::kAsStored;
};

// Queues pConn with its job for the pool (starting a pool thread, below normal priority,
// when none is free and the pool is not full). The worker's reference is
// taken here, so the connection cannot go away before its turn comes. A
// request queued at process exit is dropped with its copy. False when the
// pool has no thread and none could be started; nothing is taken then (the
// copy is the caller's still).
bool StartLogArchive(CHttpSocket* pConn, const CArchiveJob& job);

// One request, on a pool thread; owns one reference on pConn. Returns 0.
int BuildLogArchive(CHttpSocket* pConn, const CArchiveJob& job);

// Loop thread: the archive at path is now the file answer's to delete.
void TakeArchive(const std::string& path);
// The archive at path will not be sent; it is deleted.
void DeleteArchive(const std::string& path);

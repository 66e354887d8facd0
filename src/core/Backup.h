// One archive of a server's state while it runs, and its way back into an
// empty state folder. The archive is a POSIX tar (ustar) file: the settings
// file (channels and password digests with it) as "setting.ini", the chat
// logs under "chat_log/", the bans as "setting.ini.bans" when there are
// any, the finished shares under "share/" ("<id>" and "<id>.inf"), and the
// pages under "public_html/" and "system_html/" when they live in the base
// folder.
//
// Consistency: the running server saves its settings and writes its pending
// log lines, then names every file with its size at that moment
// (BackupListing); morvalenctl copies exactly those bytes (logs only grow,
// so later lines are simply not in the archive).
#pragma once

#include <string>

class CMorvalenDoc;

// The server's side (loop thread): one line per file, "SIZE\tNAME\tPATH",
// NAME the archive's name; empty with why when the settings cannot be saved.
bool BackupListing(CMorvalenDoc& doc, std::string& listing, std::string& why);

// morvalenctl's side: writes the archive of listing to file (through a
// temporary file beside it, so a failed backup leaves no half archive).
// summary: what went in.
bool WriteBackupArchive(const std::string& listing, const std::string& file, std::string& summary);

// morvalend --restore: puts archive back for settingsFile, whose folder
// holds no settings file yet (it is made when missing) and on which no
// server runs. Chat logs and shares go to the folders the restored settings
// name (one that exists there stops the restore before it writes anything);
// pages replace those of the same name. archive must be a regular file; it
// is copied in bounded pieces, never held whole.
// Root's restore gives the files to the owner of the folder they land in
// (the service's user). Returns the exit status after a line on stdout
// (0) or stderr (1).
int RunRestore(const std::string& archive, const std::string& settingsFile);

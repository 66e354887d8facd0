// The bounds that keep one hostile peer from taking the server away from
// everyone else: how long a connection may wait in each state, how much
// unsent output all connections may hold together, how many archive
// workers run, how fast passwords may be guessed. Read once from the
// settings at start (the settings table, core/Settings.cpp); every layer
// reads them here.
// A time or amount of 0 turns that bound off.
#pragma once

#include <cstddef>

struct CServerLimits {
    int nHeadTimeout = 30;      // s: HTTP request head complete after accept
    int nSendTimeout = 60;      // s: an HTTP answer the client takes no byte of
    int nLoginTimeout = 600;    // s: chat connection not yet logged in
    int nSlowReader = 10;       // s: a chat member above its queue bound
    int nOutputLimit = 256;     // MiB: unsent output of all connections
    int nArchiveWorkers = 0;    // room-log workers; 0: one per core (at most 8)
    int nGuessLimit = 10;       // wrong passwords per peer address and window
    int nGuessWindow = 60;      // s: the window of nGuessLimit
    int nInputLimit = 64;       // MiB: unfinished input of all connections
    int nPerAddress = 64;       // connections of one peer address, per service

    static constexpr int kMaxArchiveWorkers = 8;
    size_t OutputLimitBytes() const {
        return nOutputLimit > 0 ? static_cast<size_t>(nOutputLimit) << 20 : 0;
    }
    size_t InputLimitBytes() const {
        return nInputLimit > 0 ? static_cast<size_t>(nInputLimit) << 20 : 0;
    }
    // nArchiveWorkers resolved: the cores when 0, within 1..8.
    int ArchiveWorkers() const;
};

// The process's limits (loop thread; the archive pool reads its size once).
CServerLimits& Limits();

// A file a door member shares, as it arrives: the state one member holds
// while its upload runs. The page asks with a text frame ("CMD:SHARE" with
// NAME, SIZE and BASE, docs/PROTOCOL.md), is answered RES:OK with the id or
// RES:ERR with the reason, then sends the bytes as binary frames. They go
// to the share folder as they come (chat/ShareStore.h); when all SIZE bytes
// are there the file takes its name and the member says its address in the
// channel as an ordinary MSG.
//
// One upload at a time per member. An upload that takes no byte for
// SlowReader seconds closes the member, as a slow reader is closed.
#pragma once

#include <cstdint>
#include <string>

#include "chat/ShareStore.h"
#include "platform/Deadline.h"

class CDoorSocket;

class CShareUpload {
public:
    explicit CShareUpload(CDoorSocket& owner);

private:
    // Its state is the door member's alone.
    friend class CDoorSocket;
    chat::CShareWriter m_writer;
    std::string m_strBase;   // "http://host:port" as the page reached us
    int64_t m_nDiscard = 0;  // bytes still to come of a refused upload
    platform::CDeadline m_stall;
};

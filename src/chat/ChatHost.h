// What the chat service needs of the document above it: the channel a client
// names, the channel list, and the view update when members change. The
// document (core) implements it.
#pragma once

#include <string>
#include <vector>

#include "net/ConnectionHost.h"

class CChannel;

class IChatHost : public IConnectionHost {
public:
    // Null when no channel has that name (compared byte for byte).
    virtual CChannel* FindChannel(const std::string& name) = 0;
    // The members of pHint changed.
    virtual void UpdateAllViews(CChannel* pHint) = 0;
    // Every channel in creation order (the door's channel list).
    virtual void GetChannels(std::vector<const CChannel*>& list) = 0;
    // The name the server speaks under (its notices and announcements).
    virtual std::string ServerName() const { return {}; }

protected:
    ~IChatHost() = default;
};

// A chat connection.
#pragma once

#include "net/LineSocket.h"

class CChatSocket : public CLineSocket {
public:
    explicit CChatSocket(CMorvalenDoc* pDoc) : CLineSocket(pDoc) {}
    void OnBlockEnd() override {}
};

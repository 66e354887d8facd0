// A web connection.
#pragma once

#include "net/LineSocket.h"

class CHttpSocket : public CLineSocket {
public:
    explicit CHttpSocket(CMorvalenDoc* pDoc) : CLineSocket(pDoc) {}
    void OnBlockEnd() override {}
};

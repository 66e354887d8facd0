#include "web/Routes.h"

#include <string_view>

#include "net/WebSocket.h"
#include "web/HttpSocket.h"

namespace web {

namespace {

// A GET of the door's path that asks for an upgrade; any other request to
// it, a plain GET included, is a file request.
bool IsDoorUpgrade(const CHttpRequest& req) {
    return req.Path() == "/chat" &&
           ws::CheckUpgrade(req.Headers(), req.IsFromProxy()) != ws::EUpgrade::kNone;
}

// The archive's name anywhere in the decoded path, case kept: the name a
// browser gives the download comes from the path's last part, and
// "/logs/MorvalenLog.zip" or "/MorvalenLog.zip.bak" ask as well. The file
// system is never asked about such a path.
bool NamesRoomLog(const CHttpRequest& req) {
    return req.Path().find("MorvalenLog.zip") != std::string::npos;
}

// A shared file, by its id; the name after it is for the reader alone.
bool NamesShare(const CHttpRequest& req) { return req.Path().rfind("/share/", 0) == 0; }

bool Always(const CHttpRequest&) { return true; }

constexpr CRoute kRoutes[] = {
    {"door upgrade", true, IsDoorUpgrade, AnswerDoor},
    {"shared file", false, NamesShare, AnswerShare},
    {"room log", false, NamesRoomLog, AnswerRoomLog},
    {"files and templates", false, Always, AnswerFile},
};

}  // namespace

const CRoute& CRouter::Match(const CHttpRequest& req) {
    for (const CRoute& route : kRoutes)
        if (route.Matches(req)) return route;
    return kRoutes[std::size(kRoutes) - 1];
}

}  // namespace web

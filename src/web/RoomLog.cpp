// The room log download. Until it is built, every request for it is refused
// the way a refused download is.
#include "web/HttpSocket.h"

void CHttpSocket::SendRoomLog() { SendError(404); }

void CHttpSocket::OnSend(int err) { CLineSocket::OnSend(err); }

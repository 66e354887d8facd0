// The door's SEARCH request: a logged-in member searches its own channel's
// chat logs, or asks for the day around a result, on a worker thread.
//
// Bounds: one search per member at a time (a second is refused as busy),
// kMaxWaiting searches waiting for the kThreads workers (more are refused
// as busy), kMaxHits results and kMaxBytes read per request, kMaxReply
// bytes of result text; a cut search says why and gives the cursor of the
// next page. The workers run below the loop's priority.
//
// Lifetime: a queued search holds a reference on its member; the answer is
// handed back with CEventLoop::Post and sent there, on the loop thread, only
// if the member is still logged in to the same channel. At process exit
// the references of searches that were stopped are dropped by the exit
// sweep, as the archive workers' are.
#pragma once

#include <cstddef>

class CChatSocket;

namespace chat {

constexpr int kSearchThreads = 2;
constexpr size_t kSearchMaxWaiting = 64;
constexpr size_t kSearchMaxHits = 50;
constexpr size_t kSearchMaxBytes = 32 * 1024 * 1024;
constexpr size_t kSearchMaxReply = 256 * 1024;
constexpr size_t kSearchMaxWords = 8;
constexpr size_t kDayMaxEach = 200;

// CMD:SEARCH from a logged-in member (the command table).
void OnSearchRequest(CChatSocket& socket);

}  // namespace chat

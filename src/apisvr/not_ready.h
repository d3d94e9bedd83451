// The answer of the RPC endpoint and the file routes while the node starts.
//
// The web server serves before the store is open; until every start-up
// feature reports ready (node::Ready), a call or file request is answered
// at once with status 503 (HTTP) or an Hprose error (WebSocket) carrying
// this text, and reads none of the node's parts. The browser's loading
// page waits on "/api/life" and does not call before.
#pragma once

namespace velmor::apisvr {

inline constexpr const char* kNotReady = "the node is starting, try again later";
inline constexpr int kNotReadyStatus = 503;

}  // namespace velmor::apisvr

// The Origin the CDP dialer sends with its WebSocket handshake.
//
// The browser checks the "Origin" of every DevTools WebSocket handshake against its
// "--remote-allow-origins" flag and refuses any other with 403, so the launcher passes exactly this
// value to that flag. A ".invalid" host can never be the origin of a page the browser loads, so no
// web page can pass the check and reach the debugging endpoint.
//
// THREAD-SAFETY: a constant.
#pragma once

#include <string_view>

namespace yx::cdp {

inline constexpr std::string_view kCDPOrigin = "http://yx-mcp.invalid";

}  // namespace yx::cdp

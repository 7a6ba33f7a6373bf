#pragma once
// The Winsock side of the thin layer under the socket operations: the system's headers and the
// few names in which POSIX sockets and Winsock differ. socket_common.h adds what both share; the
// http folder's CMakeLists.txt puts this folder or posix/ on the include path.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "sq_web/http/socket.h"

namespace ravelin::net {

using NativeSocket = SOCKET;

// A handle is the SOCKET plus one, as on POSIX, so that no socket ever gets the handle 0.
inline NativeSocket native(SocketHandle h) { return static_cast<NativeSocket>(h - 1); }
inline SocketHandle handle_of(NativeSocket s) { return static_cast<SocketHandle>(s + 1); }

inline constexpr int kShutReceive = SD_RECEIVE;
inline constexpr int kShutSend = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;

}  // namespace ravelin::net

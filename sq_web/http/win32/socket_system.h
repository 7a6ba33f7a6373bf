#pragma once
// The Winsock side of the thin layer under the socket operations: the system's headers and the
// few names in which POSIX sockets and Winsock differ. socket_common.h adds what both share; the
// http folder's CMakeLists.txt puts this folder or posix/ on the include path.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "sq_web/http/socket.h"

namespace ravelin::net {

using NativeSocket = SOCKET;

inline constexpr int kShutReceive = SD_RECEIVE;
inline constexpr int kShutSend = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;

// The bind failures that bind_failure_words() tells apart. Windows answers "access denied" when
// another program holds the port for its exclusive use, as well as for a port it keeps for itself.
inline constexpr int kAddressInUse = WSAEADDRINUSE;
inline constexpr int kAccessDenied = WSAEACCES;
inline constexpr int kAddressNotAvailable = WSAEADDRNOTAVAIL;
inline constexpr const char* kAccessDeniedWords =
    "port in use by another program, or kept by the system";

}  // namespace ravelin::net

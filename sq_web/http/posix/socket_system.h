#pragma once
// The POSIX side of the thin layer under the socket operations: the system's headers and the
// few names in which POSIX sockets and Winsock differ. socket_common.h adds what both share; the
// http folder's CMakeLists.txt puts this folder or win32/ on the include path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "sq_web/http/socket.h"

namespace ravelin::net {

using NativeSocket = int;

inline constexpr int kShutReceive = SHUT_RD;
inline constexpr int kShutSend = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;

// The bind failures that bind_failure_words() tells apart.
inline constexpr int kAddressInUse = EADDRINUSE;
inline constexpr int kAccessDenied = EACCES;
inline constexpr int kAddressNotAvailable = EADDRNOTAVAIL;
inline constexpr const char* kAccessDeniedWords =
    "needs privileges (ports below 1024 are for root or CAP_NET_BIND_SERVICE)";

}  // namespace ravelin::net

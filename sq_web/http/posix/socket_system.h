#pragma once
// The POSIX side of the thin layer under the socket operations: the system's headers and the
// few names in which POSIX sockets and Winsock differ. socket_common.h adds what both share; the
// http folder's CMakeLists.txt puts this folder or win32/ on the include path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sq_web/http/socket.h"

namespace ravelin::net {

using NativeSocket = int;

// A handle is the file descriptor plus one, so that descriptor 0 (possible when the process was
// started with stdin closed) still gets a valid, non-zero handle.
inline NativeSocket native(SocketHandle h) { return static_cast<NativeSocket>(h - 1); }
inline SocketHandle handle_of(NativeSocket s) { return static_cast<SocketHandle>(s) + 1; }

inline constexpr int kShutReceive = SHUT_RD;
inline constexpr int kShutSend = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;

}  // namespace ravelin::net

#pragma once
// Inside the socket backend: the layer that socket_common.cpp (the operations alike on every
// system) and socket_<os>.cpp (the rest) share. Not for use outside these files.

#include <cstddef>
#include <string>
#include <string_view>

#include "socket_system.h"  // the system's layer: posix/ or win32/, put on the path by CMake

namespace ravelin::net {

// A handle is the system's socket plus one, so that no socket ever gets the handle 0 (a file
// descriptor 0 is possible when the process was started with stdin closed).
inline NativeSocket native(SocketHandle h) { return static_cast<NativeSocket>(h - 1); }
inline SocketHandle handle_of(NativeSocket s) { return static_cast<SocketHandle>(s) + 1; }

// The system's part, one definition in each socket_<os>.cpp.
bool close_native(NativeSocket s);
bool set_nonblocking(NativeSocket s, bool nonblocking);
// One non-blocking send of up to `size` bytes: the count sent, or -1 (then see last_error()).
long send_some(NativeSocket s, const char* data, std::size_t size);
// The last failed socket call's reason as a SocketError.
int last_error();
// Waits up to `timeout_ms` until the socket takes more bytes; false when the wait itself failed.
bool wait_writable(NativeSocket s, int timeout_ms);

// The address SOCKETCREATE binds for `text` (see there) and `port`. False, with `why` set, when
// the text is no numeric IPv4 or IPv6 address.
bool bind_address(std::string_view text, long port, sockaddr_storage& addr, socklen_t& length,
                  std::string* why);

// What a failed bind of `port` (the system's error code `err`) means to an operator; a port in
// use names its holder where the system tells it.
std::string bind_failure_words(int err, long port);

// The program that listens on TCP `port` ("ravelin (pid 812)"), found without touching the
// socket; "" when it cannot be known (another user's process, or a system that does not tell).
// One definition in each socket_<os>.cpp.
std::string port_holder(long port);

}  // namespace ravelin::net

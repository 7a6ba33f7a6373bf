#pragma once
// The server's socket operations. A socket is named by a plain number; 0 is never a valid handle
// and means "no socket". Every socket of the server is non-blocking. No operation raises a
// signal: a peer that has gone away shows up as a failed send, never as SIGPIPE.
//
// All functions may be called from any thread; each socket is used by one thread at a time
// (the listening socket may be closed by the thread that stops the listener).
// The backend (socket_posix.cpp or socket_win32.cpp, over socket_common.cpp) translates the
// operating system's error codes in one place.

#include <cstdint>
#include <string>
#include <string_view>

namespace ravelin {

using SocketHandle = std::intptr_t;

// Portable error codes of SOCKETRECV and socket_wait; 0 means success.
enum SocketError : int {
  kSocketOk = 0,
  kSocketWouldBlock = 1,     // nothing waiting on a non-blocking socket
  kSocketClosed = 2,         // the peer closed or reset the connection
  kSocketFailed = 3,         // any other failure
  kSocketNoDescriptors = 4,  // the process or the system has no descriptor (or buffer) left
};

// A stream socket bound to `port`, ready to listen (SO_REUSEADDR, so a restart binds at once).
// `type` must be 1 (stream). `address` is the local address to bind (the settings key WEBBIND):
// "" binds every IPv4 address; otherwise a numeric IPv4 address ("127.0.0.1") or IPv6 address
// ("::1", without brackets; the socket then takes IPv6 only), never a host name: a backend does
// no name lookup. Returns 0 when the address cannot be read, or the socket cannot be created or
// bound (an address this machine does not have); then `why`, if given, receives a short reason.
SocketHandle SOCKETCREATE(int type, long port, std::string* why = nullptr,
                          std::string_view address = {});

// Switches the socket's blocking mode. False for handle 0 or on failure.
bool SOCKETSETBLOCKINGMODE(SocketHandle h, bool blocking);

// Puts a bound socket into the listening state with a queue of `backlog`.
bool SOCKETLISTEN(SocketHandle h, int backlog);

// The next pending connection, already non-blocking; 0 at once when none is waiting (or on any
// failure, or for handle 0).
SocketHandle SOCKETACCEPT(SocketHandle listening);

// SOCKETACCEPT telling why it got no connection: `error` is kSocketOk with a handle, else
// kSocketWouldBlock (none waiting), kSocketNoDescriptors (one is waiting but the process cannot
// take it now: retrying at once would only fail again), kSocketClosed (one went away before it
// was taken; the next may be fine) or kSocketFailed.
SocketHandle socket_accept(SocketHandle listening, int& error);

// Receives at most `size` bytes into `buffer` without ever waiting. Returns the count placed at
// the start of the buffer (> 0), or 0 when the peer closed the stream, or -1 when nothing came;
// `error` is kSocketOk after a receive that brought bytes or saw the orderly end, otherwise the
// reason (kSocketWouldBlock when nothing is waiting yet).
long SOCKETRECV(SocketHandle h, char* buffer, std::size_t size, int flags, int& error);

// Sends all of `text`, completing partial sends on the non-blocking socket until everything is
// out, the peer is gone or `deadline_ms` has passed. Returns the number of bytes sent.
long SOCKETSEND(SocketHandle h, std::string_view text, int deadline_ms = 5000);

// One send that never waits: as much of `text` as the socket takes now. The count sent (> 0, or 0
// for an empty text), or -1 with `error` set (kSocketWouldBlock: no room yet).
long socket_send_some(SocketHandle h, std::string_view text, int& error);

// Shuts down one direction: 0 receiving, 1 sending, 2 both. The peer sees the end of the stream
// after a shutdown of the sending side.
bool SOCKETSHUTDOWN(SocketHandle h, int how);

// Releases the socket. False for handle 0 or on failure.
bool SOCKETCLOSE(SocketHandle h);

// Waits up to `timeout_ms` until the socket has bytes to read (or the peer closed it).
// Returns kSocketOk when it is readable, kSocketWouldBlock on time-out, else the reason.
int socket_wait(SocketHandle h, int timeout_ms);

// The local port a socket is bound to (tests bind to port 0); 0 when unknown.
long socket_local_port(SocketHandle h);

// The address of a connected socket's peer as text without the port: "127.0.0.1" for IPv4, the
// usual text form for IPv6; "" when unknown or for handle 0.
std::string socket_peer_address(SocketHandle h);

// "port in use by ravelin (pid 812)" for a TCP port another program listens on, naming that
// program where the system tells it (on Linux, when its process is this user's or this process
// runs as root), else "port in use by another program".
std::string port_in_use_words(long port);

// One socket watched by socket_poll.
struct SocketPollEntry {
  SocketHandle handle = 0;
  bool ready = false;  // set by socket_poll: bytes to read, a connection waiting (listening
                       // socket), the peer's end of stream, or an error; the next receive or
                       // accept tells which. With `write`: room to send, or an error
  bool write = false;  // watch for room to send instead of bytes to read
};

// Waits up to `timeout_ms` (0: only looks, never negative) until at least one of the `count`
// sockets is ready, then sets `ready` on every entry. Returns the number of ready entries, 0 on
// time-out, -1 on failure (then no entry is ready). An entry with handle 0 is never ready. Must
// handle at least 128 entries in one call. Called by the listener and the sender thread.
int socket_poll(SocketPollEntry* entries, std::size_t count, int timeout_ms);

}  // namespace ravelin

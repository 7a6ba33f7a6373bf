// Socket operations over Winsock 2: what differs from POSIX sockets (socket_common.cpp has the
// rest). Winsock is started once, on first use, and left running until the process ends.

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "sq_web/core/windows_error.h"
#include "sq_web/http/socket_common.h"

namespace ravelin {
namespace {

using net::handle_of;
SOCKET sock_of(SocketHandle h) { return net::native(h); }

bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The one place where Winsock's error codes become ours.
int translate_error(int err) {
  switch (err) {
    case 0:
      return kSocketOk;
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAEINPROGRESS:
      return kSocketWouldBlock;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
      return kSocketClosed;
    case WSAEMFILE:
    case WSAENOBUFS:
      return kSocketNoDescriptors;
    default:
      return kSocketFailed;
  }
}

// Waits up to `timeout_ms` for the socket to become readable (`write` false) or writable.
// 1 ready, 0 timed out, -1 failed.
int wait_for(SOCKET s, bool write, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int r = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
  return r == SOCKET_ERROR ? -1 : r;
}

}  // namespace

namespace net {

bool close_native(NativeSocket s) { return closesocket(s) == 0; }

bool set_nonblocking(NativeSocket s, bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}

long send_some(NativeSocket s, const char* data, std::size_t size) {
  return send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}

int last_error() { return translate_error(WSAGetLastError()); }

bool wait_writable(NativeSocket s, int timeout_ms) { return wait_for(s, true, timeout_ms) >= 0; }

// Left unnamed: finding it would take the IP helper's tables and a process lookup for a line of
// text.
std::string port_holder(long) { return ""; }

}  // namespace net

SocketHandle SOCKETCREATE(int type, long port, std::string* why, std::string_view address) {
  auto fail = [why](const char* what, int err) -> SocketHandle {
    if (why) *why = std::string(what) + ": " + windows_error_text(static_cast<unsigned long>(err));
    return 0;
  };
  if (!winsock_started()) return fail("WSAStartup", WSASYSNOTREADY);
  if (type != 1) return fail("socket", WSAEINVAL);
  if (port < 0 || port > 65535) return fail("port", WSAEINVAL);
  sockaddr_storage addr;
  socklen_t addr_len = 0;
  if (!net::bind_address(address, port, addr, addr_len, why)) return 0;
  SOCKET s =
      WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  // No other program may bind the same port beside us (SO_REUSEADDR would allow exactly that
  // here); a restart still binds at once, as Windows keeps no listening port in TIME_WAIT.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (addr.ss_family == AF_INET6)
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    if (why)
      *why = "bind: " + net::bind_failure_words(err, port) + " (" +
             windows_error_text(static_cast<unsigned long>(err)) + ")";
    return 0;
  }
  return handle_of(s);
}

SocketHandle socket_accept(SocketHandle listening, int& error) {
  error = kSocketFailed;
  if (listening == 0) return 0;
  SOCKET s = accept(sock_of(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    error = translate_error(WSAGetLastError());
    return 0;
  }
  error = kSocketOk;
  // Winsock passes the mode on from the listening socket; set it anyway, the reads rely on it.
  net::set_nonblocking(s, true);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return handle_of(s);
}

long SOCKETRECV(SocketHandle h, char* buffer, std::size_t size, int flags, int& error) {
  if (h == 0) {
    error = kSocketFailed;
    return -1;
  }
  // Winsock has no per-call "don't wait"; a socket someone switched to blocking is asked first.
  int ready = wait_for(sock_of(h), false, 0);
  if (ready <= 0) {
    error = ready == 0 ? kSocketWouldBlock : translate_error(WSAGetLastError());
    return -1;
  }
  int n = recv(sock_of(h), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), flags);
  if (n >= 0) {
    error = kSocketOk;
    return n;
  }
  error = translate_error(WSAGetLastError());
  return -1;
}

int socket_wait(SocketHandle h, int timeout_ms) {
  if (h == 0) return kSocketFailed;
  int r = wait_for(sock_of(h), false, std::max(0, timeout_ms));
  if (r < 0) return translate_error(WSAGetLastError());
  if (r == 0) return kSocketWouldBlock;
  return kSocketOk;  // readable, or closed / in error: the next receive tells which
}

int socket_poll(SocketPollEntry* entries, std::size_t count, int timeout_ms) {
  // WSAPoll takes any number of sockets (select() stops at 64); entries without a socket are
  // left out of the call.
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].ready = false;
    if (entries[i].handle == 0) continue;
    const SHORT events = entries[i].write ? POLLWRNORM : POLLRDNORM;
    fds.push_back(WSAPOLLFD{sock_of(entries[i].handle), events, 0});
    index.push_back(i);
  }
  const int wait = timeout_ms < 0 ? 0 : timeout_ms;
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(wait));
    return 0;
  }
  int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
  if (r == SOCKET_ERROR) return -1;
  int ready = 0;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents != 0) {
      entries[index[k]].ready = true;
      ++ready;
    }
  }
  return ready;
}

}  // namespace ravelin

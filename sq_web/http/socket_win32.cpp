// Socket operations over Winsock 2.
//
// A handle is the SOCKET plus one, as on POSIX, so that no socket ever gets the handle 0. Winsock
// is started once, on first use, and left running until the process ends.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sq_web/core/windows_error.h"
#include "sq_web/http/socket.h"

namespace ravelin {
namespace {

SOCKET sock_of(SocketHandle h) { return static_cast<SOCKET>(h - 1); }
SocketHandle handle_of(SOCKET s) { return static_cast<SocketHandle>(s + 1); }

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
    default:
      return kSocketFailed;
  }
}

// What a failed bind means to an operator. Windows answers "access denied" when another
// program holds the port for its exclusive use, as well as for a port it keeps for itself.
std::string bind_failure_words(int err) {
  switch (err) {
    case WSAEADDRINUSE:
      return "port in use by another program";
    case WSAEACCES:
      return "port in use by another program, or kept by the system";
    case WSAEADDRNOTAVAIL:
      return "no such address on this machine";
    default:
      return "cannot bind";
  }
}

bool set_nonblocking(SOCKET s, bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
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

SocketHandle SOCKETCREATE(int type, long port, std::string* why, std::string_view address) {
  auto fail = [why](const char* what, int err) -> SocketHandle {
    if (why) *why = std::string(what) + ": " + windows_error_text(static_cast<unsigned long>(err));
    return 0;
  };
  if (!winsock_started()) return fail("WSAStartup", WSASYSNOTREADY);
  if (type != 1) return fail("socket", WSAEINVAL);
  if (port < 0 || port > 65535) return fail("port", WSAEINVAL);
  sockaddr_storage addr{};
  int addr_len = 0;
  const std::string text(address);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); text.empty()) {
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<u_short>(port));
    addr_len = sizeof *v4;
  } else if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    addr_len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    addr_len = sizeof *v6;
  } else {
    if (why) *why = "address " + text + ": not a numeric IPv4 or IPv6 address";
    return 0;
  }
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
      *why = "bind: " + bind_failure_words(err) + " (" +
             windows_error_text(static_cast<unsigned long>(err)) + ")";
    return 0;
  }
  return handle_of(s);
}

bool SOCKETSETBLOCKINGMODE(SocketHandle h, bool blocking) {
  return h != 0 && set_nonblocking(sock_of(h), !blocking);
}

bool SOCKETLISTEN(SocketHandle h, int backlog) {
  return h != 0 && listen(sock_of(h), backlog) == 0;
}

SocketHandle SOCKETACCEPT(SocketHandle listening) {
  if (listening == 0) return 0;
  SOCKET s = accept(sock_of(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) return 0;
  // Winsock passes the mode on from the listening socket; set it anyway, the reads rely on it.
  set_nonblocking(s, true);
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

long SOCKETSEND(SocketHandle h, std::string_view text, int deadline_ms) {
  if (h == 0) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  std::size_t sent = 0;
  while (sent < text.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(text.size() - sent, 1 << 30));
    int n = send(sock_of(h), text.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && translate_error(WSAGetLastError()) != kSocketWouldBlock) break;  // peer gone
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (wait_for(sock_of(h), true, static_cast<int>(left.count())) < 0) break;
  }
  return static_cast<long>(sent);
}

bool SOCKETSHUTDOWN(SocketHandle h, int how) {
  if (h == 0) return false;
  int mode = how == 0 ? SD_RECEIVE : how == 1 ? SD_SEND : SD_BOTH;
  return shutdown(sock_of(h), mode) == 0;
}

bool SOCKETCLOSE(SocketHandle h) { return h != 0 && closesocket(sock_of(h)) == 0; }

int SOCKETWAIT(SocketHandle h, int timeout_ms) {
  if (h == 0) return kSocketFailed;
  int r = wait_for(sock_of(h), false, std::max(0, timeout_ms));
  if (r < 0) return translate_error(WSAGetLastError());
  if (r == 0) return kSocketWouldBlock;
  return kSocketOk;  // readable, or closed / in error: the next receive tells which
}

long SOCKETLOCALPORT(SocketHandle h) {
  if (h == 0) return 0;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(sock_of(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string SOCKETPEERADDRESS(SocketHandle h) {
  if (h == 0) return "";
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getpeername(sock_of(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = nullptr;
  if (addr.ss_family == AF_INET) {
    where = &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr;
  } else if (addr.ss_family == AF_INET6) {
    where = &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
  } else {
    return "";
  }
  if (!inet_ntop(addr.ss_family, where, text, sizeof text)) return "";
  return text;
}

int SOCKETPOLL(SocketPollEntry* entries, std::size_t count, int timeout_ms) {
  // WSAPoll takes any number of sockets (select() stops at 64); entries without a socket are
  // left out of the call.
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].ready = false;
    if (entries[i].handle == 0) continue;
    fds.push_back(WSAPOLLFD{sock_of(entries[i].handle), POLLRDNORM, 0});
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

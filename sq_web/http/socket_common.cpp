// The socket operations that read alike on every system, written once over the thin layer of
// socket_system.h; socket_posix.cpp and socket_win32.cpp hold the rest.

#include "sq_web/http/socket_common.h"

#include <chrono>
#include <cstdint>

namespace ravelin {
namespace net {

// Tries three readings of `address` in order: empty means every IPv4 address, then numeric IPv4,
// then numeric IPv6. For example, "::1" with port 8080 gives an AF_INET6 address and a `length` of
// sizeof(sockaddr_in6). The port is cut to 16 bits here, so the caller checks its range first.
bool bind_address(std::string_view address, long port, sockaddr_storage& addr, socklen_t& length,
                  std::string* why) {
  // Zeroed first, so the fields not set below (the IPv6 flow and scope fields, the IPv4 padding)
  // are 0.
  addr = sockaddr_storage{};
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(address);
  const auto port_bytes = htons(static_cast<std::uint16_t>(port));
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); text.empty()) {
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = port_bytes;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port_bytes;
    length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port_bytes;
    length = sizeof *v6;
  } else {
    if (why) *why = "address " + text + ": not a numeric IPv4 or IPv6 address";
    return false;
  }
  return true;
}

std::string bind_failure_words(int err, long port) {
  if (err == kAddressInUse) return ravelin::port_in_use_words(port);
  if (err == kAccessDenied) return kAccessDeniedWords;
  if (err == kAddressNotAvailable) return "no such address on this machine";
  return "cannot bind";
}

}  // namespace net

using net::native;

std::string port_in_use_words(long port) {
  const std::string holder = net::port_holder(port);
  return "port in use by " + (holder.empty() ? std::string("another program") : holder);
}

bool SOCKETSETBLOCKINGMODE(SocketHandle h, bool blocking) {
  return h != 0 && net::set_nonblocking(native(h), !blocking);
}

bool SOCKETLISTEN(SocketHandle h, int backlog) { return h != 0 && listen(native(h), backlog) == 0; }

// Each round sends what the socket takes now; a send that cannot go on waits for room, for no
// longer than is left of the deadline. With 10000 bytes, where the first send takes 6000 and the
// peer then resets, the result is 6000, so callers compare it with the text's size.
long SOCKETSEND(SocketHandle h, std::string_view text, int deadline_ms) {
  if (h == 0) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  std::size_t sent = 0;
  while (sent < text.size()) {
    long n = net::send_some(native(h), text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // A send that returned 0 also falls through to the wait.
    if (n < 0 && net::last_error() != kSocketWouldBlock) break;  // peer gone or failure
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // A wait that timed out still returns true; the next round's deadline check then ends the
    // loop.
    if (!net::wait_writable(native(h), static_cast<int>(left.count()))) break;
  }
  return static_cast<long>(sent);
}

long socket_send_some(SocketHandle h, std::string_view text, int& error) {
  error = kSocketOk;
  // Checked before the handle, so an empty text on handle 0 still succeeds with 0 bytes.
  if (text.empty()) return 0;
  if (h == 0) {
    error = kSocketFailed;
    return -1;
  }
  const long n = net::send_some(native(h), text.data(), text.size());
  // last_error is read straight after the send, before any other call can change the system's
  // error.
  if (n < 0) error = net::last_error();
  return n;
}

SocketHandle SOCKETACCEPT(SocketHandle listening) {
  int error = kSocketOk;
  return socket_accept(listening, error);
}

bool SOCKETSHUTDOWN(SocketHandle h, int how) {
  if (h == 0) return false;
  // Any `how` other than 0 or 1 shuts down both directions.
  int mode = how == 0 ? net::kShutReceive : how == 1 ? net::kShutSend : net::kShutBoth;
  return shutdown(native(h), mode) == 0;
}

bool SOCKETCLOSE(SocketHandle h) { return h != 0 && net::close_native(native(h)); }

long socket_local_port(SocketHandle h) {
  if (h == 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(native(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // Any family other than IPv6 is read as IPv4.
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string socket_peer_address(SocketHandle h) {
  if (h == 0) return "";
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(native(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  // INET6_ADDRSTRLEN holds the longest IPv6 text, so the shorter IPv4 form fits too.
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

}  // namespace ravelin

// Socket operations over POSIX sockets: what differs from Winsock (socket_common.cpp has the
// rest).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "sq_web/http/socket_common.h"

namespace ravelin {
namespace {

using net::handle_of;
int fd_of(SocketHandle h) { return net::native(h); }

// The one place where the system's error numbers become ours.
int translate_error(int err) {
  // EINTR counts as would-block, so callers just try again. Reset, abort, broken pipe and time-out
  // mean the connection is gone. Running out of descriptors or memory becomes
  // kSocketNoDescriptors, so an accept loop can pause instead of spinning.
  switch (err) {
    case 0:
      return kSocketOk;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
      return kSocketWouldBlock;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
      return kSocketClosed;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return kSocketNoDescriptors;
    default:
      return kSocketFailed;
  }
}

// Sends never raise SIGPIPE: per call where the system offers it, else per socket.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
// Nothing to set per socket: MSG_NOSIGNAL in kSendFlags covers every send.
void no_sigpipe(int) {}
#else
constexpr int kSendFlags = 0;
// Called on every socket created or accepted, since without MSG_NOSIGNAL the flag has to live on
// the socket.
void no_sigpipe(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}
#endif

}  // namespace

namespace net {

bool close_native(NativeSocket s) { return close(s) == 0; }

bool set_nonblocking(NativeSocket s, bool nonblocking) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags read above are kept.
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

long send_some(NativeSocket s, const char* data, std::size_t size) {
  // MSG_DONTWAIT keeps this one call from waiting, even on a socket switched to blocking.
  return static_cast<long>(send(s, data, size, kSendFlags | MSG_DONTWAIT));
}

int last_error() { return translate_error(errno); }

bool wait_writable(NativeSocket s, int timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  // A time-out (0) or an interrupted wait also counts as success; only a failed poll ends
  // SOCKETSEND early.
  return poll(&p, 1, timeout_ms) >= 0 || errno == EINTR;
}

// Linux tells it in /proc: the socket inode that listens on the port (net/tcp and net/tcp6),
// then the process that has that inode among its descriptors.
std::string port_holder(long port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Each /proc/net/tcp line reads: slot, local address as hex IP:hex port, remote address, hex
      // state, queues, timer, retransmits, uid, timeout, inode.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is TCP's listening state, so connected sockets on the same port are left out.
      if (state != "0A" || colon == std::string::npos || inode.empty() || inode == "0") continue;
      // The port is hex after the last colon: "0100007F:1F90" gives 0x1F90, which is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return "";
  std::error_code ec;
  // The error_code forms turn an unreadable /proc or fd directory into an empty walk instead of an
  // exception. Another user's fd directory is such a case unless this process is root, and its
  // program then goes unnamed.
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Only directories named by digits are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      // "socket:[12345]"
      if (link_ec || target.rfind("socket:[", 0) != 0) continue;
      // Strips "socket:[" and the closing bracket: "socket:[12345]" gives "12345".
      if (!inodes.count(target.substr(8, target.size() - 9))) continue;
      std::ifstream comm_file(proc.path() / "comm");
      std::string comm;
      std::getline(comm_file, comm);
      // The first process found holding one of the inodes is the one named.
      return (comm.empty() ? std::string("a program") : comm) + " (pid " + pid + ")";
    }
  }
  return "";
}

}  // namespace net

SocketHandle SOCKETCREATE(int type, long port, std::string* why, std::string_view address) {
  auto fail = [why](const char* what, int err) -> SocketHandle {
    if (why) *why = std::string(what) + ": " + std::strerror(err);
    return 0;
  };
  // Checked before any socket exists, so a failure here has nothing to close.
  if (type != 1) return fail("socket", EINVAL);
  if (port < 0 || port > 65535) return fail("port", EINVAL);
  sockaddr_storage addr;
  socklen_t addr_len = 0;
  if (!net::bind_address(address, port, addr, addr_len, why)) return 0;
  // The family follows the parsed address; SOCK_CLOEXEC keeps the socket out of programs this
  // process starts.
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without IPV6_V6ONLY an IPv6 socket may also take IPv4 connections.
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  no_sigpipe(fd);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    // errno is saved before close() can overwrite it.
    int err = errno;
    close(fd);
    if (why) *why = "bind: " + net::bind_failure_words(err, port) + " (" + std::strerror(err) + ")";
    return 0;
  }
  return handle_of(fd);
}

SocketHandle socket_accept(SocketHandle listening, int& error) {
  // Set to failed first, so the early return for handle 0 reports kSocketFailed.
  error = kSocketFailed;
  if (listening == 0) return 0;
  // Linux does not pass O_NONBLOCK on to accepted sockets; accept4 sets it in the same step.
  int fd;
  do {
    fd = accept4(fd_of(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = translate_error(errno);
    return 0;
  }
  error = kSocketOk;
  no_sigpipe(fd);
  return handle_of(fd);
}

long SOCKETRECV(SocketHandle h, char* buffer, std::size_t size, int flags, int& error) {
  if (h == 0) {
    error = kSocketFailed;
    return -1;
  }
  ssize_t n;
  // EINTR is retried here instead of reaching the caller as kSocketWouldBlock. A count of 0 is the
  // peer's orderly end, reported with kSocketOk.
  do {
    n = recv(fd_of(h), buffer, size, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    error = kSocketOk;
    return static_cast<long>(n);
  }
  error = translate_error(errno);
  return -1;
}

int socket_wait(SocketHandle h, int timeout_ms) {
  if (h == 0) return kSocketFailed;
  pollfd p{fd_of(h), POLLIN, 0};
  // A negative time-out becomes 0, since poll() would wait forever on one.
  int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) return translate_error(errno);
  if (r == 0) return kSocketWouldBlock;
  // POLLNVAL means the descriptor is not open; POLLHUP or POLLERR alone still give kSocketOk.
  if (p.revents & POLLNVAL) return kSocketFailed;
  return kSocketOk;  // readable, or hung up / in error: the next receive tells which
}

int socket_poll(SocketPollEntry* entries, std::size_t count, int timeout_ms) {
  // Each `fds[i]` stays paired with `entries[i]`, so the results map back by index.
  std::vector<pollfd> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].ready = false;
    // A negative descriptor is skipped by poll(): handle 0 is never ready.
    const short events = entries[i].write ? POLLOUT : POLLIN;
    fds[i] = pollfd{entries[i].handle == 0 ? -1 : fd_of(entries[i].handle), events, 0};
  }
  int r = poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
  // An interrupted poll reports a time-out, with every entry left not ready.
  if (r < 0) return errno == EINTR ? 0 : -1;
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i].fd >= 0 && fds[i].revents != 0) {
      entries[i].ready = true;
      ++ready;
    }
  }
  return ready;
}

}  // namespace ravelin

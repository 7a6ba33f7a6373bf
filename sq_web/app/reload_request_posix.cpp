// SIGHUP through a pipe: the handler only writes a byte, a thread of its own does the work.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "sq_web/app/reload_request.h"

namespace ravelin {

namespace {

std::atomic<int> g_read_end{-1};
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_reload_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: a pipe already full holds a request that is still to be served.
  if (const int fd = g_write_end.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

void hold_reload_requests() {
  static std::atomic<bool> held{false};
  if (held.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_read_end.store(fds[0]);
  g_write_end.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_reload_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
}

void watch_reload_requests(std::function<void()> reload) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  hold_reload_requests();
  const int read_end = g_read_end.load();
  if (read_end < 0) return;
  // Runs until the process ends, which it does at once from any thread.
  std::thread([read_end, reload = std::move(reload)] {
    char bytes[64];
    for (;;) {
      const ssize_t n = ::read(read_end, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      reload();
    }
  }).detach();
}

}  // namespace ravelin

// Request summaries on standard output, POSIX: ANSI cursor positioning on a terminal, plain
// lines on anything else.

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sq_web/http/console.h"

namespace ravelin {
namespace {

class StdoutConsole : public ConsoleOutput {
 public:
  StdoutConsole() : terminal_(::isatty(1) == 1) {}

  void show(std::string_view line) override {
    std::string out;
    if (terminal_) {
      // Save the cursor, row 4 column 0 (1-based: 5;1), the line, clear the rest, restore.
      out = "\0337\033[5;1H";
      out += line;
      out += "\033[K\0338";
    } else {
      out = line;
      out += '\n';
    }
    write_out(out);
  }

  void show_all(const std::vector<std::string>& lines) override {
    // A terminal shows one live line: each overwrites the last, as show() does.
    if (terminal_) {
      for (const std::string& line : lines) show(line);
      return;
    }
    // Whole lines together, up to what a pipe takes in one piece, so that lines of other
    // writers still never cut into one of ours.
    std::string out;
    for (const std::string& line : lines) {
      if (!out.empty() && out.size() + line.size() + 1 > PIPE_BUF) {
        write_out(out);
        out.clear();
      }
      out += line;
      out += '\n';
    }
    write_out(out);
  }

 private:
  // One write when it fits the pipe, so lines of other writers do not cut in.
  static void write_out(const std::string& out) {
    // A reader that has gone must not end the program: this thread takes EPIPE instead of the
    // signal.
    static thread_local bool sigpipe_blocked = [] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    }();
    (void)sigpipe_blocked;
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(1, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // closed or failed: nothing to be done about a console
      }
    }
  }

  bool terminal_;
};

}  // namespace

std::unique_ptr<ConsoleOutput> make_stdout_console() { return std::make_unique<StdoutConsole>(); }

}  // namespace ravelin

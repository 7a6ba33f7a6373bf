#include "sq_web/app/headless_toolkit.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include "sq_web/state/codepage.h"

namespace ravelin {

namespace {

// Set by the signal handler; a lock-free atomic is safe to write there.
std::atomic<bool> g_end_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_end_signal(int) { g_end_requested.store(true); }

std::string ansi_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const char16_t u = ansi_to_unicode(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

class HeadlessToolkit : public Toolkit {
 public:
  HeadlessToolkit(std::FILE* err, std::function<void()> on_loop)
      : err_(err), on_loop_(std::move(on_loop)) {
    g_end_requested.store(false);
    std::signal(SIGTERM, on_end_signal);
    std::signal(SIGINT, on_end_signal);
  }
  ~HeadlessToolkit() override {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
  }

  void build_window(const WindowSetup&, WindowCallbacks) override {}

  void message_box(std::string_view text, std::string_view title) override {
    std::string line =
        "[" + ansi_to_utf8(title.empty() ? "ravelin" : title) + "] " + ansi_to_utf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), err_);  // one write: lines do not interleave
    std::fflush(err_);
  }

  LoopExit run_loop() override {
    // A signal handler can do no more than set a flag, so the loop looks at it a few times a
    // second; there is nothing else for it to do.
    if (on_loop_) on_loop_();
    while (!g_end_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return LoopExit::escape;
  }

  void set_log(std::string) override {}
  std::string send_line() override { return ""; }
  void set_button_enabled(bool) override {}

 private:
  std::FILE* err_;
  std::function<void()> on_loop_;
};

}  // namespace

std::unique_ptr<Toolkit> make_headless_toolkit(std::FILE* err, std::function<void()> on_loop) {
  return std::make_unique<HeadlessToolkit>(err, std::move(on_loop));
}

void end_headless_loop() { g_end_requested.store(true); }

}  // namespace ravelin

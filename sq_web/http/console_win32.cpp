// Request summaries on standard output, Windows: positioned through the console API when the
// output is a console, plain lines on anything else (a pipe, a file).

#include <windows.h>

#include <algorithm>
#include <string>

#include "sq_web/http/console.h"

namespace ravelin {
namespace {

class StdoutConsole : public ConsoleOutput {
 public:
  StdoutConsole() : out_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    console_ = out_ != nullptr && out_ != INVALID_HANDLE_VALUE && GetConsoleMode(out_, &mode);
  }

  void show(std::string_view line) override {
    if (out_ == nullptr || out_ == INVALID_HANDLE_VALUE) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console_ && GetConsoleScreenBufferInfo(out_, &info)) {
      // Row 4, column 0 of the visible window: the line, blanks to the end of the row, and the
      // cursor back where it was.
      const COORD at{0, static_cast<SHORT>(info.srWindow.Top + 4)};
      SetConsoleCursorPosition(out_, at);
      DWORD n = 0;
      const DWORD len = static_cast<DWORD>(std::min<std::size_t>(line.size(), info.dwSize.X));
      WriteConsoleA(out_, line.data(), len, &n, nullptr);
      if (static_cast<SHORT>(len) < info.dwSize.X)
        FillConsoleOutputCharacterA(out_, ' ', static_cast<DWORD>(info.dwSize.X) - len,
                                    COORD{static_cast<SHORT>(len), at.Y}, &n);
      SetConsoleCursorPosition(out_, info.dwCursorPosition);
      return;
    }
    // One write per line, so lines of other writers do not cut in; a reader that has gone only
    // makes the write fail.
    std::string out(line);
    out += '\n';
    std::size_t done = 0;
    while (done < out.size()) {
      DWORD n = 0;
      if (!WriteFile(out_, out.data() + done, static_cast<DWORD>(out.size() - done), &n, nullptr) ||
          n == 0)
        return;  // closed or failed: nothing to be done about a console
      done += n;
    }
  }

 private:
  HANDLE out_;
  bool console_ = false;
};

}  // namespace

std::unique_ptr<ConsoleOutput> make_stdout_console() { return std::make_unique<StdoutConsole>(); }

}  // namespace ravelin

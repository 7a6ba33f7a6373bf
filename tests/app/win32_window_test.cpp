// The real Win32 window in-process (under Wine in the win64 build), driven through MAIN with a
// fake serial service: layout, icon and font, SET and Enter, Tab, Escape before dispatch, the
// close button, message boxes, and updates from other threads that are posted, never sent.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sq_web/app/app.h"
#include "sq_web/app/win32_toolkit.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/testing/fake_serial.h"
#include "sq_web/state/module.h"
#include "sq_web/state/toolkit.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;

// Reads at most 511 characters into a zeroed buffer, so a window with no text or a failed call
// gives an empty string.
std::wstring text_of(HWND h) {
  wchar_t buf[512] = {};
  GetWindowTextW(h, buf, 512);
  return buf;
}

// Sixty-four characters are plenty for "#32770", the dialog class that both the main window and
// the message boxes are checked against.
std::wstring class_of(HWND h) {
  wchar_t buf[64] = {};
  GetClassNameW(h, buf, 64);
  return buf;
}

// The thread's top-level dialogs: the main window and any message box.
std::vector<HWND> thread_dialogs() {
  std::vector<HWND> found;
  // Only the calling thread's top-level windows are enumerated; the lambda captures nothing, so it
  // converts to the plain callback, and the result vector travels through the LPARAM.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM l) -> BOOL {
        // Hidden dialogs are left out, so a window that has not been shown yet, or is already
        // gone, is not counted.
        if (class_of(h) == L"#32770" && IsWindowVisible(h))
          reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        // Returning TRUE keeps the enumeration going over every window.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND main_window() {
  // The main window is told apart from a message box by having a child with the SET button's id.
  for (HWND h : thread_dialogs())
    if (GetDlgItem(h, kButtonId)) return h;
  return nullptr;
}

HWND message_box() {
  for (HWND h : thread_dialogs())
    if (!GetDlgItem(h, kButtonId)) return h;
  return nullptr;
}

// A child's rectangle in its parent's client coordinates.
RECT child_rect(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  // The RECT is treated as two POINTs, top-left and bottom-right, and both are mapped from screen
  // to parent-client coordinates in one call.
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

struct Box {
  std::wstring title, text;
};

// One run of MAIN in a working directory of its own. Steps run one after the other from a timer
// inside the event loop (and inside message boxes); each returns true when it is done.
class WindowRun {
 public:
  explicit WindowRun(const std::string& extra_ini = "") {
    // The process id plus a per-process counter gives each run its own folder, so runs in one
    // process or in parallel processes never share a config.ini.
    dir_ = std::filesystem::temp_directory_path() /
           ("ravelin-win-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++runs_));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "config.ini", std::ios::binary)
        << "DEVICE|COMX\r\nWEBPORT|8080\r\nCOM|3\r\n"
        << extra_ini;
  }
  ~WindowRun() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  int run(std::vector<std::function<bool()>> steps) {
    auto old = std::filesystem::current_path();
    // MAIN reads config.ini from the current directory; the old one is restored once MAIN returns.
    std::filesystem::current_path(dir_);
    m->serial = nullptr;
    toolkit = make_win32_toolkit();
    MainServices s;
    s.toolkit = toolkit.get();
    s.serial = &serial;
    // The port number is ignored; start and stop only set flags, so a test can tell whether the
    // code after the event loop ran.
    s.listener = [this](long) {
      struct L : Listener {
        WindowRun* r;
        void start() override { r->listener_started = true; }
        void stop() override { r->listener_stopped = true; }
      };
      auto l = std::make_unique<L>();
      l->r = this;
      return l;
    };
    // Ending the process is only recorded, so the test process survives a run that would otherwise
    // exit.
    s.end_process = [this](int) { ended = true; };

    // A timer without a window gets no user data, so tick finds this run through the static
    // pointer, which is cleared after MAIN.
    current_ = this;
    steps_ = std::move(steps);
    next_ = 0;
    deadline_ = std::chrono::steady_clock::now() + 20s;
    // A thread timer every 10 ms; any message loop on this thread dispatches it, including the
    // modal loop of a message box, which is how boxes get answered.
    UINT_PTR timer = SetTimer(nullptr, 0, 10, tick);
    APPSYS();
    int rc = MAIN(s);
    KillTimer(nullptr, timer);
    current_ = nullptr;
    std::filesystem::current_path(old);
    return rc;
  }

  Journal journal;
  FakeSerial serial{journal};
  ScopedModule m;
  std::unique_ptr<Toolkit> toolkit;  // outlives MAIN, like the program's
  bool listener_started = false, listener_stopped = false, ended = false;
  std::vector<Box> boxes;

 private:
  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    WindowRun* r = current_;
    if (!r) return;
    // A box comes first and takes the whole tick: its title and text are recorded and it is
    // dismissed before any step runs.
    if (HWND box = message_box()) {
      HWND label = GetDlgItem(box, 0xFFFF);  // a message box's text
      r->boxes.push_back({text_of(box), label ? text_of(label) : L""});
      // Posted, not sent, so the callback returns before the box closes its own loop.
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return;
    }
    // Past the 20 s deadline, the remaining steps are skipped and Escape is posted, so a hanging
    // step fails the test instead of blocking it.
    if (std::chrono::steady_clock::now() > r->deadline_) {
      ADD_FAILURE() << "step " << r->next_ << " did not finish";
      r->next_ = r->steps_.size();
      if (HWND w = main_window()) PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
      return;
    }
    // A step that returns false is simply tried again on the next tick, for example while the
    // window does not exist yet.
    if (r->next_ < r->steps_.size() && r->steps_[r->next_]()) ++r->next_;
  }

  static inline WindowRun* current_ = nullptr;
  static inline int runs_ = 0;
  std::filesystem::path dir_;
  std::vector<std::function<bool()>> steps_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

std::wstring log_shown() {
  HWND w = main_window();
  return w ? text_of(GetDlgItem(w, kLogId)) : L"";
}

TEST(Win32Window, LayoutIconFontAndPlacement) {
  WindowRun run("POS|100,200\r\n");
  run.serial.queue_read("");
  run.serial.queue_read("Q=4000");
  run.run({
      [&] {
        HWND w = main_window();
        if (!w) return false;
        EXPECT_EQ(text_of(w), L"PORTS WEB:8080 COM:3");
        RECT c;
        GetClientRect(w, &c);
        EXPECT_EQ(c.right - c.left, 200);
        EXPECT_EQ(c.bottom - c.top, 179);
        // From the lower-left corner: x from the left edge, y from the bottom edge.
        RECT frame;
        GetWindowRect(w, &frame);
        EXPECT_EQ(frame.left, 100);
        // POS gives y from the bottom edge: with y = 200, the frame's bottom sits 200 pixels above
        // the screen's bottom.
        EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN) - frame.bottom, 200);
        LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
        EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
        EXPECT_TRUE(style & WS_SYSMENU);  // the close button
        EXPECT_TRUE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_APPWINDOW);
        EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);
        EXPECT_NE(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconId), IMAGE_ICON, 32, 32, 0),
            nullptr);

        struct Want {
          int id;
          RECT r;
          bool tab_stop;
        };
        // Rectangles are in client coordinates: the send line spans 12 to 132, 120 wide, and the
        // log spans 168 by 84.
        for (Want want :
             {Want{kSendLineId, {12, 143, 132, 167}, true}, Want{kLogId, {12, 47, 180, 131}, false},
              Want{kButtonId, {144, 143, 180, 167}, true}}) {
          HWND h = GetDlgItem(w, want.id);
          RECT r = child_rect(h);
          EXPECT_EQ(r.left, want.r.left) << want.id;
          EXPECT_EQ(r.top, want.r.top) << want.id;
          EXPECT_EQ(r.right, want.r.right) << want.id;
          EXPECT_EQ(r.bottom, want.r.bottom) << want.id;
          EXPECT_EQ(bool(GetWindowLongPtrW(h, GWL_STYLE) & WS_TABSTOP), want.tab_stop) << want.id;
          auto font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
          LOGFONTW lf{};
          EXPECT_TRUE(font && GetObjectW(font, sizeof lf, &lf)) << want.id;
          EXPECT_STREQ(lf.lfFaceName, L"Arial");
          HDC dc = GetDC(w);
          // A negative height asks for the character height: 8 points at 96 dpi gives MulDiv(8,
          // 96, 72) = 11, so -11.
          EXPECT_EQ(lf.lfHeight, -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72));
          ReleaseDC(w, dc);
        }
        EXPECT_TRUE(GetWindowLongPtrW(GetDlgItem(w, kLogId), GWL_STYLE) & ES_READONLY);
        EXPECT_EQ(text_of(GetDlgItem(w, kButtonId)), L"SET");
        // Tab goes from the send line to the button; the log is skipped.
        EXPECT_EQ(GetNextDlgTabItem(w, GetDlgItem(w, kSendLineId), FALSE),
                  GetDlgItem(w, kButtonId));
        // Escape on the send line ends the loop; listener_stopped afterwards shows the code after
        // the loop ran.
        PostMessageW(GetDlgItem(w, kSendLineId), WM_KEYDOWN, VK_ESCAPE, 0);
        return true;
      },
  });
  EXPECT_TRUE(run.listener_stopped);
}

TEST(Win32Window, SetSendsTheLineEnterDoesNotEscapeLeavesWithThePortOpen) {
  WindowRun run;
  HWND sle = nullptr, btn = nullptr;
  run.run({
      [&] {
        HWND w = main_window();
        if (!w) return false;
        sle = GetDlgItem(w, kSendLineId);
        btn = GetDlgItem(w, kButtonId);
        SetWindowTextW(sle, L"Q=5\u00e4");  // an umlaut goes out as its Windows-1252 byte
        SetFocus(sle);
        // Key-down and the character are both posted, as a real Enter press would deliver them.
        PostMessageW(sle, WM_KEYDOWN, VK_RETURN, 0);
        PostMessageW(sle, WM_CHAR, VK_RETURN, 0);
        return true;
      },
      [&] {
        // Only the start-up exchange has gone out: Enter did not press SET.
        EXPECT_EQ(run.serial.sent(), "Q=4000H=4000");  // Enter sent nothing
        // Replies are queued before the click because BM_CLICK is sent synchronously and the
        // exchange completes inside this step.
        run.serial.queue_read("");
        run.serial.queue_read("Q=5\xe4");
        SendMessageW(btn, BM_CLICK, 0, 0);
        EXPECT_EQ(run.serial.sent(), "Q=4000H=4000Q=5\xe4");
        // The module's log has no trailing line break, while the window's text in the next step
        // ends with "\r\n".
        EXPECT_EQ(module().log.text(), "LOC: Q=5\xe4\r\nCOM: Q=5\xe4");
        EXPECT_TRUE(IsWindowEnabled(btn));
        return true;
      },
      [&] { return log_shown() == L"LOC: Q=5\u00e4\r\nCOM: Q=5\u00e4\r\n"; },
      [&] {
        PostMessageW(sle, WM_KEYDOWN, VK_ESCAPE, 0);
        return true;
      },
  });
  EXPECT_TRUE(run.listener_started);
  EXPECT_TRUE(run.listener_stopped);
  EXPECT_FALSE(run.ended);
  EXPECT_TRUE(run.boxes.empty());
  // No COM_CLOSE entry: leaving with Escape keeps the port open.
  for (const auto& e : run.journal.entries()) EXPECT_NE(e.rfind("COM_CLOSE", 0), 0u) << e;
}

TEST(Win32Window, OtherThreadsPostTheirUpdates) {
  WindowRun run;
  run.run({
      [&] {
        HWND w = main_window();
        if (!w) return false;
        // The GUI thread waits for the other thread here: a sent update would never return.
        std::thread other([&] {
          // The byte 0x84 is read as code page 850, where it is the a-umlaut, and shows up as
          // U+00E4.
          run.toolkit->set_log("from a connection\r\n\x84");  // code page 850: a-umlaut
          run.toolkit->set_button_enabled(false);
        });
        other.join();
        return true;
      },
      [&] {
        HWND w = main_window();
        return log_shown() == L"from a connection\r\n\u00e4" &&
               !IsWindowEnabled(GetDlgItem(w, kButtonId));
      },
      [&] {
        PostMessageW(main_window(), WM_KEYDOWN, VK_ESCAPE, 0);
        return true;
      },
  });
  EXPECT_FALSE(run.ended);
}

TEST(Win32Window, CloseButtonClosesThePortAndEnds) {
  WindowRun run;
  run.run({
      [&] {
        HWND w = main_window();
        if (!w) return false;
        // Posting SC_CLOSE acts like the title bar's close button.
        PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
      },
  });
  EXPECT_TRUE(run.ended);
  EXPECT_FALSE(run.listener_stopped);  // nothing after the loop runs
  EXPECT_TRUE(run.boxes.empty());
  // COM|3 from config.ini: closing that port is the last thing journaled.
  EXPECT_EQ(run.journal.entries().back(), "COM_CLOSE 3");
}

TEST(Win32Window, MissingPortShowsTheBoxesAndEnds) {
  WindowRun run;
  // Both opening and closing fail, so the failure boxes follow one another.
  run.serial.failing = {"COM_OPEN", "COM_CLOSE"};
  // No steps are needed: tick answers every box, and MAIN ends by itself.
  run.run({});
  ASSERT_EQ(run.boxes.size(), 5u);
  EXPECT_EQ(run.boxes[0].text, L"Fehler bei Copmort");
  EXPECT_EQ(run.boxes[0].title, L"ravelin");
  EXPECT_EQ(run.boxes[1].text, L"Fehler bei Copmort");
  EXPECT_EQ(run.boxes[2].text, L"Fehler bei Com_ReadMode ");
  EXPECT_EQ(run.boxes[3].text, L"COM 3 konnte nicht geschlossen werden");
  EXPECT_EQ(run.boxes[3].title, L"Fehler:");
  // One more box after the usual ones says why.
  EXPECT_EQ(run.boxes[4].text.rfind(L"serial port COM3 (DEVICE, line 1)", 0), 0u);
  EXPECT_TRUE(run.ended);
  EXPECT_FALSE(run.listener_started);
}

}  // namespace
}  // namespace ravelin

#include "sq_web/app/win32_toolkit.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "sq_web/app/window_toolkit.h"
#include "sq_web/state/codepage.h"

namespace ravelin {

namespace {

// Posted to the window when another thread has handed over a log text or a button state.
constexpr UINT kApplyMessage = WM_APP + 1;

std::wstring from_ansi(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (unsigned char c : s) out += static_cast<wchar_t>(ansi_to_unicode(c));
  return out;
}

std::string to_ansi(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t c : s) {
    int b = unicode_to_ansi(static_cast<char16_t>(c));
    out += static_cast<char>(b < 0 ? '?' : b);
  }
  return out;
}

// Code page 850 bytes as the log control shows them; the device's own lone CR or LF becomes a
// line end too, since the edit control breaks lines at CR LF only.
std::wstring from_oem(std::string_view s) {
  std::wstring out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') {
      out += L"\r\n";
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    out += static_cast<wchar_t>(cp850_to_unicode(c));
  }
  return out;
}

std::wstring window_text(HWND h) {
  int n = GetWindowTextLengthW(h);
  std::wstring s(static_cast<size_t>(n) + 1, L'\0');
  s.resize(static_cast<size_t>(GetWindowTextW(h, s.data(), n + 1)));
  return s;
}

class Win32Toolkit : public Toolkit {
 public:
  ~Win32Toolkit() override {
    if (HWND d = dlg_.exchange(nullptr)) DestroyWindow(d);
    if (font_) DeleteObject(font_);
  }

  void build_window(const WindowSetup& setup, WindowCallbacks callbacks) override {
    gui_thread_ = GetCurrentThreadId();
    callbacks_ = std::move(callbacks);
    // An empty dialog template; the size and the controls are set in pixels afterwards.
    struct alignas(4) Template {
      DLGTEMPLATE t;
      WORD menu, window_class, title;
    } tmpl{};
    tmpl.t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;  // no minimise, maximise
    tmpl.t.dwExtendedStyle = WS_EX_APPWINDOW;                           // listed in the task bar
    HWND d = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &tmpl.t, nullptr, dialog_proc,
                                        reinterpret_cast<LPARAM>(this));
    if (!d) return;
    SetWindowTextW(d, from_ansi(setup.title).c_str());
    HINSTANCE self = GetModuleHandleW(nullptr);
    if (auto* big = static_cast<HICON>(
            LoadImageW(self, MAKEINTRESOURCEW(kIconId), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR)))
      SendMessageW(d, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (auto* small = static_cast<HICON>(
            LoadImageW(self, MAKEINTRESOURCEW(kIconId), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR)))
      SendMessageW(d, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

    HDC dc = GetDC(d);
    // The manifest declares the program DPI aware: the layout's pixels are those of a 96-DPI
    // screen, scaled to the system's DPI (1:1 at 96 DPI), so that the font and the controls
    // grow together instead of being stretched blurred.
    dpi_ = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dpi_ <= 0) dpi_ = 96;
    if (dc) ReleaseDC(d, dc);
    font_ = CreateFontW(-MulDiv(8, dpi_, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_SWISS, L"Arial");
    SendMessageW(d, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);

    sle_ = control(d, WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL,
                   WindowLayout::kSendLine, kSendLineId);
    // Word wrap: a multi-line edit without horizontal scrolling breaks lines at its width.
    mle_ = control(d, WS_EX_CLIENTEDGE, L"EDIT", L"", ES_MULTILINE | ES_READONLY,
                   WindowLayout::kLog, kLogId);
    btn_ = control(d, 0, L"BUTTON", L"SET", WS_TABSTOP | BS_PUSHBUTTON, WindowLayout::kButton,
                   kButtonId);

    dlg_ = d;
    apply();
    place(d, setup);
    ShowWindow(btn_, SW_SHOW);
    ShowWindow(d, SW_SHOW);
    SetFocus(sle_);
  }

  void message_box(std::string_view text, std::string_view title) override {
    std::wstring t = title.empty() ? L"ravelin" : from_ansi(title);
    MessageBoxW(dlg_.load(), from_ansi(text).c_str(), t.c_str(), MB_OK | MB_TASKMODAL);
  }

  LoopExit run_loop() override {
    MSG msg;
    while (!pending_exit_) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r <= 0) {  // WM_QUIT, or the queue is gone
        leave(LoopExit::closed);
        break;
      }
      HWND d = dlg_.load();
      // Escape anywhere in the window leaves the loop; the key is not handed on.
      if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE && d &&
          (msg.hwnd == d || IsChild(d, msg.hwnd))) {
        leave(LoopExit::escape);
        break;
      }
      if (d && IsDialogMessageW(d, &msg)) continue;  // Tab between the send line and SET
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return *pending_exit_;
  }

  void set_log(std::string oem_text) override {
    {
      std::lock_guard lk(mu_);
      // Most web requests leave the log as it was: the control is set again only for a change,
      // and one posted update at a time carries the newest text.
      if (oem_text == log_) return;
      log_ = std::move(oem_text);
      if (log_dirty_) return;
      log_dirty_ = true;
    }
    post_apply();
  }

  std::string send_line() override {
    std::lock_guard lk(mu_);
    return send_line_;
  }

  void set_button_enabled(bool enabled) override {
    {
      std::lock_guard lk(mu_);
      button_enabled_ = enabled;
      button_dirty_ = true;
    }
    post_apply();
  }

 private:
  // Layout pixels (96 DPI) in the screen's.
  int px(int v) const { return MulDiv(v, dpi_, 96); }

  static INT_PTR CALLBACK dialog_proc(HWND d, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(d, GWLP_USERDATA, l);
      return FALSE;  // build_window sets the focus once the controls exist
    }
    auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(d, GWLP_USERDATA));
    if (!self) return FALSE;
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(w) == kButtonId && HIWORD(w) == BN_CLICKED) {
          if (self->callbacks_.on_set) self->callbacks_.on_set();
        } else if (LOWORD(w) == kSendLineId && HIWORD(w) == EN_CHANGE) {
          std::string text = to_ansi(window_text(self->sle_));
          std::lock_guard lk(self->mu_);
          self->send_line_ = std::move(text);
        }
        // IDOK and IDCANCEL (Enter, and Escape from a box) do nothing: no key of our own.
        return TRUE;
      case WM_CLOSE:
        if (self->callbacks_.on_close) self->callbacks_.on_close();
        self->leave(LoopExit::closed);  // reached only when the callback did not end the process
        return TRUE;
      case WM_CTLCOLORSTATIC:
        // The read-only log keeps the edit fields' colour, like the send line.
        if (reinterpret_cast<HWND>(l) == self->mle_) {
          auto dc = reinterpret_cast<HDC>(w);
          SetBkColor(dc, GetSysColor(COLOR_WINDOW));
          SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
          return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
        }
        return FALSE;
      case kApplyMessage:
        self->apply();
        return TRUE;
    }
    return FALSE;
  }

  HWND control(HWND parent, DWORD ex_style, const wchar_t* cls, const wchar_t* text, DWORD style,
               Rect r, int id) {
    Rect t = WindowLayout::top_left(r, WindowLayout::kHeight);
    HWND h =
        CreateWindowExW(ex_style, cls, text, WS_CHILD | WS_VISIBLE | style, px(t.x), px(t.y),
                        px(t.w), px(t.h), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                        GetModuleHandleW(nullptr), nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return h;
  }

  // The client area 200 x 179 (at 96 DPI); the window's lower-left corner at x, y from the
  // screen's.
  void place(HWND d, const WindowSetup& setup) {
    RECT r{0, 0, px(WindowLayout::kWidth), px(WindowLayout::kHeight)};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(d, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(d, GWL_EXSTYLE)));
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int screen_h = GetSystemMetrics(SM_CYSCREEN);
    SetWindowPos(d, nullptr, px(static_cast<int>(setup.x)),
                 screen_h - px(static_cast<int>(setup.y)) - h, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void leave(LoopExit how) {
    if (!pending_exit_) pending_exit_ = how;
    PostThreadMessageW(gui_thread_, WM_NULL, 0, 0);  // wakes GetMessage
  }

  // On the GUI thread the change is made at once; from any other it is posted, never sent, as
  // the GUI thread may itself be waiting for the port.
  void post_apply() {
    HWND d = dlg_.load();
    if (!d) return;  // build_window applies what is there
    if (GetCurrentThreadId() == gui_thread_)
      apply();
    else
      PostMessageW(d, kApplyMessage, 0, 0);
  }

  void apply() {
    std::optional<std::string> log;
    std::optional<bool> button;
    {
      std::lock_guard lk(mu_);
      if (log_dirty_) log = log_;
      if (button_dirty_) button = button_enabled_;
      log_dirty_ = button_dirty_ = false;
    }
    if (log) SetWindowTextW(mle_, from_oem(*log).c_str());
    if (button) EnableWindow(btn_, *button);
  }

  std::atomic<HWND> dlg_{nullptr};
  HWND sle_ = nullptr, mle_ = nullptr, btn_ = nullptr;
  HFONT font_ = nullptr;
  int dpi_ = 96;
  DWORD gui_thread_ = 0;
  WindowCallbacks callbacks_;
  std::optional<LoopExit> pending_exit_;

  std::mutex mu_;  // what other threads hand over
  std::string log_;
  bool log_dirty_ = false;
  std::string send_line_;
  bool button_enabled_ = true;
  bool button_dirty_ = false;
};

}  // namespace

std::unique_ptr<Toolkit> make_win32_toolkit() { return std::make_unique<Win32Toolkit>(); }

// Windows always has a desktop to show the window on.
std::unique_ptr<Toolkit> make_window_toolkit(int&, char**, std::string*) {
  return make_win32_toolkit();
}

// A window can always be had here, and Ctrl+C (or Ctrl+Break) is how a console program ends.
std::string headless_help() {
  return "  --headless   no window: message boxes become lines on standard error; Ctrl+C ends\n"
         "               it\n";
}

}  // namespace ravelin

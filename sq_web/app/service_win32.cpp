// ravelin as a Windows service: registered with the service manager, run by it with its own
// folder, its messages in the event log (source "ravelin") and in ravelin.log there.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "sq_web/app/service.h"
#include "sq_web/core/windows_error.h"

namespace ravelin {

namespace {

constexpr const wchar_t* kEventSource = L"ravelin";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ravelin";
// The one message of the program's message table: "%1", the line itself.
constexpr DWORD kEventLine = 1;
// How long the service manager waits for a start (the web port is waited for up to 5 s, the
// start commands for their time-outs) and for a stop before it calls the service hung.
constexpr DWORD kStartWaitMs = 30000;
constexpr DWORD kStopWaitMs = 10000;

// Texts from the command line and the settings are in the ANSI code page, the program's own
// lines in UTF-8 (headless message boxes) or ANSI: UTF-8 where the bytes are valid UTF-8.
std::wstring widen(const std::string& s) {
  if (s.empty()) return L"";
  for (UINT cp : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    const DWORD flags = cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) continue;
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
  }
  return L"";
}

std::string last_error_text() { return windows_error_text(GetLastError()); }

std::wstring program_path() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

int failed(const std::string& what) {
  std::fprintf(stderr, "ravelin: %s\n", what.c_str());
  return 1;
}

// The service manager on this machine, or null with the reason said.
SC_HANDLE open_manager(DWORD access) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, access);
  if (!scm) {
    const DWORD e = GetLastError();
    failed("cannot reach the service manager: " + windows_error_text(e) +
           (e == ERROR_ACCESS_DENIED ? " (run it as administrator)" : ""));
  }
  return scm;
}

// The event source: the program's own message table ("%1") shows each line as it is.
bool register_event_source(const std::wstring& exe) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  bool ok =
      RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(exe.c_str()),
                     static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
      RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                     sizeof types) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// ---- running under the service manager ----

struct Service {
  std::wstring name;
  std::function<int(const ServiceRun&)> body;
  std::function<void()> stop;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;  // the status and its check point
  SERVICE_STATUS status{};
  HANDLE events = nullptr;  // the event log, or null when it cannot be had
  HANDLE log_reader = nullptr;
  int err_fd = -1;  // standard error's descriptor, the pipe's write end
};

Service& service() {
  static Service s;
  return s;
}

void report(DWORD state, int exit_code = 0, DWORD wait_ms = 0) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mu);
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  s.status.dwWaitHint = wait_ms;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  SetServiceStatus(s.handle, &s.status);
}

void log_event(WORD type, const std::wstring& line) {
  Service& s = service();
  if (!s.events) return;
  const std::wstring text = L"[" + s.name + L"] " + line;
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(s.events, type, 0, kEventLine, nullptr, 1, 0, strings, nullptr);
}

// One line of standard error: to ravelin.log with the local time, and to the event log.
void take_line(HANDLE file, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  const std::string text = stamp + line + "\r\n";
  DWORD written;
  LARGE_INTEGER end{};
  if (file != INVALID_HANDLE_VALUE && SetFilePointerEx(file, end, nullptr, FILE_END))
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // Lines on standard error are the program's warnings and the reasons of failures, but for
  // the service's own line at its start.
  const bool start = line.rfind("ravelin: service ", 0) == 0;
  log_event(start ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE, widen(line));
}

DWORD WINAPI read_log_lines(void* pipe) {
  // Appended, readable (and removable) while the service runs.
  HANDLE file = CreateFileW(L"ravelin.log", GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string pending;
  char buffer[4096];
  DWORD n;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    pending.append(buffer, n);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      take_line(file, pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  take_line(file, pending);  // a last line without its end
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  CloseHandle(pipe);
  return 0;
}

// Standard error becomes a pipe that a thread of its own reads line by line. A service has no
// console, so without it the program's messages would go nowhere.
void catch_standard_error() {
  Service& s = service();
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, nullptr, 64 * 1024)) return;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
  if (fd < 0 || _dup2(fd, 2) != 0) {
    CloseHandle(read_end);
    if (fd >= 0) _close(fd);
    return;
  }
  _close(fd);  // descriptor 2 holds its own handle now
  // Started without a console, the C library's stderr stream has no descriptor (-2), and
  // freopen refuses such a stream: it is pointed at descriptor 2 itself (msvcrt's FILE).
  stderr->_file = 2;
  s.err_fd = 2;
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Standard output (the request summaries) stays without a descriptor, so it goes nowhere:
  // the summaries would grow the log without end.
  s.log_reader = CreateThread(nullptr, 0, read_log_lines, read_end, 0, nullptr);
  if (!s.log_reader) CloseHandle(read_end);
}

[[noreturn]] void end_service(int code) {
  Service& s = service();
  std::fflush(nullptr);
  // The reader sees the pipe's end once standard error is closed and writes what it holds.
  if (s.err_fd >= 0) _close(s.err_fd);
  if (s.log_reader) WaitForSingleObject(s.log_reader, 5000);
  if (code == 0) {
    log_event(EVENTLOG_INFORMATION_TYPE, L"stopped");
  } else {
    log_event(EVENTLOG_ERROR_TYPE, L"ended with exit status " + std::to_wstring(code) +
                                       L" (the reason is in ravelin.log and above)");
  }
  report(SERVICE_STOPPED, code);
  std::_Exit(code);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, 0, kStopWaitMs);
      service().stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  Service& s = service();
  s.handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), on_control, nullptr);
  if (!s.handle) return;
  report(SERVICE_START_PENDING, 0, kStartWaitMs);
  s.events = RegisterEventSourceW(nullptr, kEventSource);
  catch_standard_error();
  std::fprintf(stderr, "ravelin: service %ls starting\n", s.name.c_str());  // marks each run
  ServiceRun run;
  run.running = [] {
    report(SERVICE_RUNNING);
    wchar_t folder[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
    log_event(EVENTLOG_INFORMATION_TYPE,
              L"running in " + std::wstring(folder, n < MAX_PATH ? n : 0));
  };
  run.end = [](int code) { end_service(code); };
  end_service(s.body(run));
}

}  // namespace

std::string service_help() {
  return "  --install-service  register ravelin as a Windows service that starts with the machine\n"
         "               in DIR (the working directory by default) and restarts after a failure;\n"
         "               start it with: net start NAME\n"
         "  --remove-service   stop the service and remove it\n"
         "  --name NAME  with the service options: the service's name, one per device and web\n"
         "               port (default ravelin)\n";
}

int install_service(const std::string& name, const std::string& dir) {
  const std::wstring exe = program_path();
  std::wstring folder = widen(dir);
  // A backslash before the closing quote would escape it.
  if (!folder.empty() && folder.back() == L'\\') folder += L'.';
  const std::wstring wname = widen(name);
  const std::wstring command =
      L"\"" + exe + L"\" --service --name " + wname + L" --dir \"" + folder + L"\"";
  const std::wstring display = name == kDefaultServiceName ? wname : L"ravelin (" + wname + L")";

  SC_HANDLE scm = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm) return 1;
  SC_HANDLE svc =
      CreateServiceW(scm, wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!svc) {
    const DWORD e = GetLastError();
    CloseServiceHandle(scm);
    if (e == ERROR_SERVICE_EXISTS || e == ERROR_DUPLICATE_SERVICE_NAME)
      return failed("a service named " + name + " is already installed (remove it first: " +
                    "ravelin --remove-service --name " + name + ")");
    return failed("cannot install the service " + name + ": " + windows_error_text(e));
  }
  std::wstring about = L"Serial device and web panel with the settings in " + folder;
  SERVICE_DESCRIPTIONW description{about.data()};
  ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted 5 s after a failure, the third time within a day after a minute; a start that
  // ends with a status other than 0 counts as a failure too, not only a crash.
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{24 * 3600, nullptr, nullptr, 3, actions};
  SERVICE_FAILURE_ACTIONS_FLAG on_exit_status{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
      !ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_exit_status))
    std::fprintf(stderr,
                 "ravelin: the service manager did not take the restart after a failure: %s\n",
                 last_error_text().c_str());
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  if (!register_event_source(exe))
    std::fprintf(stderr, "ravelin: cannot register the event source ravelin: %s\n",
                 last_error_text().c_str());
  std::printf(
      "ravelin: service %s installed: it starts with the machine in %s; start it now with: "
      "net start %s\n",
      name.c_str(), dir.c_str(), name.c_str());
  return 0;
}

int remove_service(const std::string& name) {
  const std::wstring wname = widen(name);
  SC_HANDLE scm = open_manager(SC_MANAGER_CONNECT);
  if (!scm) return 1;
  SC_HANDLE svc = OpenServiceW(scm, wname.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!svc) {
    const DWORD e = GetLastError();
    CloseServiceHandle(scm);
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return failed("no service named " + name);
    return failed("cannot open the service " + name + ": " + windows_error_text(e));
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ControlService(svc, SERVICE_CONTROL_STOP, &status);
    // The port and the journal close first; the service says when it is done.
    for (int i = 0;
         i < 200 && QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_STOPPED;
         ++i)
      Sleep(100);
    if (status.dwCurrentState != SERVICE_STOPPED)
      std::fprintf(stderr, "ravelin: the service %s did not stop within 20 s\n", name.c_str());
  }
  const bool deleted = DeleteService(svc);
  const std::string why = deleted ? "" : last_error_text();
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  if (!deleted) return failed("cannot remove the service " + name + ": " + why);
  std::printf("ravelin: service %s removed\n", name.c_str());
  return 0;
}

int run_service(const std::string& name, const std::function<int(const ServiceRun&)>& body,
                const std::function<void()>& stop) {
  Service& s = service();
  s.name = widen(name);
  s.body = body;
  s.stop = stop;
  SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return failed("--service is what the service manager starts (" + last_error_text() +
                  "); to run without a window here, use --headless");
  }
  return 0;  // the service has stopped (end_service normally ends the process first)
}

}  // namespace ravelin

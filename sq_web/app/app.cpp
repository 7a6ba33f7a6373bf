#include "sq_web/app/app.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "sq_web/app/password_check.h"
#include "sq_web/core/assoc.h"
#include "sq_web/core/text.h"
#include "sq_web/journal/journal.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "sq_web/state/toolkit.h"

namespace ravelin {

namespace {

constexpr const char* kOpenFailed = "Fehler bei Copmort";
constexpr const char* kReadModeFailed = "Fehler bei Com_ReadMode ";

// The working directory with the system's separator at its end: "/" on POSIX, a backslash on
// Windows.
std::string current_directory() {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec || dir.empty()) return std::string(".") + char(std::filesystem::path::preferred_separator);
  if (dir.back() != '/' && dir.back() != '\\')
    dir += char(std::filesystem::path::preferred_separator);
  return dir;
}

void box(Module& m, const std::string& text, const std::string& title = "") {
  if (m.toolkit) m.toolkit->message_box(text, title);
}

}  // namespace

long settings_number(const std::string& text) {
  double v = std::trunc(text_to_number(text));
  if (!(v > static_cast<double>(LONG_MIN))) return v < 0 ? LONG_MIN : 0;
  if (v >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  return static_cast<long>(v);
}

std::string window_title(long webport, long port) {
  return "PORTS WEB:" + std::to_string(webport) + " COM:" + std::to_string(port);
}

std::string close_failure_text(long port) {
  std::string digits = std::to_string(port);
  return "COM " + (digits.size() == 1 ? digits : std::string("*")) +
         " konnte nicht geschlossen werden";
}

void track_alarm(const Exchange& exchange) {
  if (exchange.origin != Origin::poll && exchange.origin != Origin::watch) return;
  const std::optional<int> raw = status_answer_raw(exchange.answer);
  if (!raw) return;
  Module& m = module();
  const ProcessScale& scale = m.panel.scale;
  for (const AlarmChange& c : m.alarm.reading(scale.value(*raw))) {
    if (!m.journal) continue;
    Exchange row;
    row.origin = Origin::alarm;
    row.command = std::string(alarm_kind_name(c.kind)) + (c.entered ? " entered" : " cleared");
    row.answer = fixed_text(c.value, scale.decimals()) + " " + m.panel.unit;
    row.at = exchange.at + exchange.duration;
    m.journal->record(row);
  }
}

void APPSYS() {}

void BILDSCHIRM(long x, long y) {
  Module& m = module();
  if (!m.toolkit) return;
  WindowCallbacks callbacks;
  callbacks.on_set = [] { COM_SENDEN(""); };
  callbacks.on_close = [] { APPQUIT(); };
  m.toolkit->build_window(WindowSetup{x, y, window_title(m.WEBPORT, m.H_PORT)}, callbacks);
}

void APPQUIT(int exit_code) {
  Module& m = module();
  m.quitting = true;
  // The link closes the port (COM_CLOSE); a port it had already let go after a loss counts as
  // closed rather than as a failure.
  bool closed = close_port();
  if (!closed) box(m, close_failure_text(m.H_PORT), "Fehler:");
  if (m.journal) m.journal->flush();  // the process ends at once: the file gets its last lines
  if (m.end_process) m.end_process(exit_code);
}

int MAIN(const MainServices& services) {
  Module& m = module();
  m.toolkit = services.toolkit;
  m.serial = services.serial;
  m.end_process = services.end_process;

  // Texts are compared byte by byte with the list's prefix rule and no date is ever formatted,
  // so there is no process-wide text setting to make.
  m.FILEPATH = current_directory();
  m.oINI = INI_TO_ASSOC(m.FILEPATH + "config.ini");
  m.oSTATUS = ASSOC();
  m.oSTATUS.s("mod", std::string("1"));

  m.H_PORT = settings_number(m.oINI.r("COM", "1"));
  m.BAUD = settings_number(m.oINI.r("BAUD", "9600"));
  m.WEBPORT = settings_number(m.oINI.r("WEBPORT", "80"));
  m.WEBPASS = m.oINI.r("WEBPASS", std::string(kDefaultWebpass));
  std::string device = m.oINI.r("DEVICE", "");
  if (!device.empty() && m.serial) m.serial->name_device(m.H_PORT, device);
  // GAP: quiet milliseconds that end an answer; absent or not above 0, the backend's own rule.
  if (std::string gap = m.oINI.r("GAP", ""); !gap.empty() && m.serial)
    m.serial->set_read_gap(m.H_PORT, settings_number(gap));

  // Before the web server starts: its pages read these.
  m.panel = panel_settings(m.oINI);
  m.alarm.configure(m.panel.alarm_lo, m.panel.alarm_hi, m.panel.deadband);

  // A position without two pieces has no meaning; such a window goes to the default corner.
  std::vector<std::string> pos = SPLIT(m.oINI.r("POS", "1,1"), ",");
  long x = 1, y = 1;
  if (pos.size() >= 2) {
    x = settings_number(pos[0]);
    y = settings_number(pos[1]);
  }
  BILDSCHIRM(x, y);

  SerialService* s = m.serial;
  const long port = m.H_PORT;
  if (s) s->COM_HARD(port, false, false);
  if (!(s && s->COM_OPEN(port))) box(m, kOpenFailed);
  if (s) s->COM_HARD(port, false, false);
  if (s && s->COM_INIT(port, m.BAUD, 'E', 7, 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else {
    box(m, kOpenFailed);
  }
  if (s) {
    s->COM_HARD(port, false, false);
    s->COM_SOFT(port, false);
  }
  const long timeout = settings_number(m.oINI.r("TIMEOUT", "50"));
  if (!(s && s->COM_READMODE(port, 1, timeout))) {
    box(m, kReadModeFailed);
    APPQUIT(1);  // a start that failed is not a success, for a service manager least of all
    return 0;    // only when the process did not end (tests)
  }
  // From here the link watches the port's health and reopens it with these settings when the
  // device goes away.
  LineSettings line;
  line.speed = m.BAUD;
  line.timeout_ms = timeout;
  // WATCH: the program's own status poll and shared readings; RESEND: the set value again
  // after a reopen. Both off unless set to a number above 0.
  line.watch_ms = std::max(0L, settings_number(m.oINI.r("WATCH", "0")));
  line.resend = settings_number(m.oINI.r("RESEND", "0")) > 0;
  port_opened(line);

  m.CLIENTS = 0;
  if (services.listener) m.oThread = services.listener(m.WEBPORT);
  if (m.oThread) m.oThread->start();

  m.log.set("Webserver running on Port:" + std::to_string(m.WEBPORT) + "\r\n");
  m.log.append("Access via " + m.WEBPASS + ".php \r\n");

  // The journal records from the first start command on; JOURNAL names its CSV file.
  JournalOptions journal;
  journal.file = m.oINI.r("JOURNAL", "");
  // The file's trouble and its end go where the port's do: the log and standard error.
  journal.report = [&m](const std::string& line) {
    m.log.append(line + "\r\n");
    m.log.OUT_M();
    std::string err = utc_timestamp(std::chrono::system_clock::now()) + " ravelin: " + line + "\n";
    std::fwrite(err.data(), 1, err.size(), stderr);
  };
  m.journal = std::make_shared<ExchangeJournal>(journal);
  m.exchanges.add([j = m.journal](const Exchange& ex) { j->record(ex); });
  m.port_events.add([j = m.journal](const Exchange& ex) { j->record(ex); });
  // After the journal's observer, so that an alarm's row follows the poll that raised it.
  m.exchanges.add(track_alarm);

  std::string q = m.oINI.r("Q", "4000");
  COM_SENDEN("Q=" + q, Origin::start);
  m.oSTATUS.s("sq", q);
  COM_SENDEN("H=" + m.oINI.r("H", "4000"), Origin::start);
  // After the start exchanges, which refill the log, so that the window shows it.
  std::vector<std::string> warnings = m.panel.problems;
  if (std::string warning = web_password_warning(m.WEBPASS); !warning.empty())
    warnings.push_back(warning);
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "ravelin: %s\n", warning.c_str());
    // The device's answer carries no line end: the warning begins a line of its own.
    const std::string log = m.log.text();
    m.log.append((log.empty() || log.back() == '\n' ? "" : "\r\n") + warning + "\r\n");
  }
  m.log.OUT_M();

  if (!m.toolkit) return 0;
  LoopExit exit = m.toolkit->run_loop();
  // A close request that came back from APPQUIT (tests) ends here too: the statements after the
  // loop belong to the Escape way out only.
  if (exit == LoopExit::closed && m.quitting) return 0;
  if (m.oThread) m.oThread->stop();
  return 0;
}

}  // namespace ravelin

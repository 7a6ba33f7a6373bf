#include "sq_web/app/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "sq_web/app/password_check.h"
#include "sq_web/app/reload.h"
#include "sq_web/app/settings_check.h"
#include "sq_web/core/assoc.h"
#include "sq_web/core/files.h"
#include "sq_web/core/text.h"
#include "sq_web/journal/journal.h"
#include "sq_web/mqtt/mqtt_bridge.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "sq_web/state/toolkit.h"

namespace ravelin {

namespace {

constexpr const char* kOpenFailed = "Fehler bei Copmort";
constexpr const char* kReadModeFailed = "Fehler bei Com_ReadMode ";

void box(Module& m, const std::string& text, const std::string& title = "") {
  if (m.toolkit) m.toolkit->message_box(text, title);
}

// Why a start cannot do its job: one line on standard error and, with a window, one box after
// the boxes the start shows anyway.
void tell_reason(Module& m, const std::string& reason) {
  std::fprintf(stderr, "ravelin: %s\n", reason.c_str());
  if (!m.headless) box(m, reason);
}

constexpr std::size_t kNewSecretLength = 20;

std::string random_secret() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (std::size_t i = 0; i < kNewSecretLength; ++i) s += kChars[pick(rd)];
  return s;
}

// The built-in WEBPASS is published, so a panel guarded by it is open to anyone: a config.ini
// without one gets a random one appended (CR LF, like every line of the file). The secret, or ""
// when the file cannot be written (then the built-in one stays, with its warning). Never
// creates the file.
std::string add_web_password(const SettingsFile& file) {
  std::FILE* f = std::fopen(file.path.c_str(), "r+b");
  if (!f) return "";
  const std::string secret = random_secret();
  const std::string text =
      std::string(file.ends_with_line_end ? "" : "\r\n") + "WEBPASS|" + secret + "\r\n";
  bool ok =
      std::fseek(f, 0, SEEK_END) == 0 && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? secret : "";
}

// The panel's address as an operator on this machine types it.
std::string panel_address(const std::string& bind, long webport, const std::string& webpass) {
  std::string host = bind.empty() || bind == "0.0.0.0" ? "localhost" : bind;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(webport) + "/" + webpass + ".php";
}

// What stands in the way of a port that did not open, in the operator's words.
std::string open_failure(const MainServices& services, const SettingsFile& file, long port,
                         const std::string& device) {
  SerialService* s = services.serial;
  DeviceProbe probe;
  if (services.probe) probe = services.probe(port, device);
  if (!probe.problem.empty()) return serial_port_reason(file, port, probe.path, probe.problem);
  const std::string path = s ? s->device_name(port) : probe.path;
  const std::string why = s ? s->last_error(port) : "";
  if (why.rfind("in use", 0) == 0)
    return serial_port_reason(file, port, path.empty() ? probe.path : path, "is " + why);
  return serial_port_reason(file, port, path.empty() ? probe.path : path,
                            "cannot be opened" + (why.empty() ? std::string() : ": " + why));
}

}  // namespace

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
  // Only a reading counts: a bad answer (a fault code beyond the range included) never raises one.
  const std::optional<int> raw = status_answer_raw(exchange.answer);
  if (!raw) return;
  Module& m = module();
  const PanelSettings panel = m.panel.get();
  const ProcessScale& scale = panel.scale;
  for (const AlarmChange& c : m.alarm.reading(scale.value(*raw))) {
    Exchange row;
    row.origin = Origin::alarm;
    row.command = std::string(alarm_kind_name(c.kind)) + (c.entered ? " entered" : " cleared");
    row.answer = fixed_text(c.value, scale.decimals()) + " " + panel.unit;
    row.at = exchange.at + exchange.duration;
    m.alarms.notify(row);  // the journal, MQTT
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

void APPQUIT(int exit_code, const std::string& reason) {
  Module& m = module();
  m.quitting = true;
  // The link closes the port (COM_CLOSE); a port it had already let go after a loss counts as
  // closed rather than as a failure.
  bool closed = close_port();
  if (!closed) box(m, close_failure_text(m.H_PORT), "Fehler:");
  if (!reason.empty()) tell_reason(m, reason);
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
  m.headless = services.headless;
  m.FILEPATH = working_directory();
  m.oINI = INI_TO_ASSOC(m.FILEPATH + "config.ini");
  // The same file line by line, for the words of warnings and failures.
  const SettingsFile file = read_settings_file(m.FILEPATH + "config.ini");
  std::vector<std::string> log_notes;  // shown in the window's log after the start exchanges
  for (const std::string& w : settings_file_warnings(file)) {
    std::fprintf(stderr, "ravelin: %s\n", w.c_str());
    log_notes.push_back(w);
  }
  std::string new_secret;
  if (file.exists && !file.entry_for("WEBPASS")) {
    new_secret = add_web_password(file);
    if (!new_secret.empty()) m.oINI.s("WEBPASS", new_secret);
  }
  m.oSTATUS = ASSOC();
  m.oSTATUS.s("mod", std::string("1"));

  m.H_PORT = read_setting_number(m.oINI, settings_key("COM"));
  m.BAUD = read_setting_number(m.oINI, settings_key("BAUD"));
  m.WEBPORT = read_setting_number(m.oINI, settings_key("WEBPORT"));
  m.WEBPASS = read_setting(m.oINI, settings_key("WEBPASS"));
  std::string device = read_setting(m.oINI, settings_key("DEVICE"));
  if (!device.empty() && m.serial) m.serial->name_device(m.H_PORT, device);
  // GAP: quiet milliseconds that end an answer; absent or not above 0, the backend's own rule.
  if (!read_setting(m.oINI, settings_key("GAP")).empty() && m.serial)
    m.serial->set_read_gap(m.H_PORT, read_setting_number(m.oINI, settings_key("GAP")));

  // Before the web server starts: its pages read these.
  const PanelSettings panel = panel_settings(m.oINI, file.utf8);
  m.panel.set(panel);
  m.alarm.configure(panel.alarm_lo, panel.alarm_hi, panel.deadband);
  m.device.set_scale(panel.scale);

  // A position without two pieces has no meaning; such a window goes to the default corner.
  std::vector<std::string> pos = SPLIT(read_setting(m.oINI, settings_key("POS")), ",");
  long x = 1, y = 1;
  if (pos.size() >= 2) {
    x = settings_number(pos[0]);
    y = settings_number(pos[1]);
  }
  BILDSCHIRM(x, y);

  SerialService* s = m.serial;
  const long port = m.H_PORT;
  if (!file.exists) {
    const std::string opens = s ? s->device_name(port) : std::string();
    std::fprintf(stderr,
                 "ravelin: no %s: every key takes its default; the serial port is COM%ld%s, the "
                 "web port %ld\n",
                 file.path.c_str(), port, opens.empty() ? "" : (" (" + opens + ")").c_str(),
                 m.WEBPORT);
  }
  // The one reason a failed start gives, after the boxes it shows as it goes.
  std::string failure;
  if (s) s->COM_HARD(port, false, false);
  if (!(s && s->COM_OPEN(port))) {
    box(m, kOpenFailed);
    failure = open_failure(services, file, port, device);
  }
  if (s) s->COM_HARD(port, false, false);
  if (s && s->COM_INIT(port, m.BAUD, 'E', 7, 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else {
    box(m, kOpenFailed);
    // A line the port cannot be set to is no line to talk on: the start stops below.
    if (failure.empty()) {
      const std::string baud = read_setting(m.oINI, settings_key("BAUD"));
      failure = baud_problem(file, baud);
      if (failure.empty()) {
        const std::string why = s ? s->last_error(port) : "";
        failure = serial_port_reason(file, port, s ? s->device_name(port) : "",
                                     "cannot be set to BAUD " + shown_value(baud) +
                                         ", even parity, 7 data bits, 2 stop bits" +
                                         (why.empty() ? "" : ": " + why));
      }
    }
  }
  if (s) {
    s->COM_HARD(port, false, false);
    s->COM_SOFT(port, false);
  }
  const long timeout = read_setting_number(m.oINI, settings_key("TIMEOUT"));
  if (!(s && s->COM_READMODE(port, 1, timeout))) {
    box(m, kReadModeFailed);
    // A start that failed is not a success, for a service manager least of all.
    APPQUIT(1, failure.empty() ? "serial port COM" + std::to_string(port) +
                                     " cannot be set to read with a time-out"
                               : failure);
    return 0;  // only when the process did not end (tests)
  }
  if (!failure.empty()) {
    APPQUIT(1, failure);
    return 0;
  }
  // From here the link watches the port's health and reopens it with these settings when the
  // device goes away.
  LineSettings line;
  line.speed = m.BAUD;
  line.timeout_ms = timeout;
  // WATCH: the program's own status poll and shared readings; RESEND: the set value again
  // after a reopen. Both off unless set to a number above 0.
  line.watch_ms = read_setting_number(m.oINI, settings_key("WATCH"));
  line.resend = read_setting_number(m.oINI, settings_key("RESEND")) > 0;
  port_opened(line);

  m.CLIENTS = 0;
  // A start that cannot listen cannot serve: without a window it ends (a service manager sees
  // the failure and may restart it); the window carries on without the web, as it always did.
  std::string no_web = web_port_problem(file, read_setting(m.oINI, settings_key("WEBPORT")));
  if (!no_web.empty()) {
    no_web = "web server cannot listen: " + no_web;
    std::fprintf(stderr, "ravelin: %s\n", no_web.c_str());
  } else {
    if (services.listener) m.oThread = services.listener(m.WEBPORT);
    if (m.oThread) m.oThread->start();
    if (m.oThread) no_web = m.oThread->listen_problem();  // already on standard error
  }
  if (!no_web.empty()) {
    if (m.headless) {
      APPQUIT(1);
      return 0;  // only when the process did not end (tests)
    }
    box(m, no_web);
  }

  m.log.set("Webserver running on Port:" + std::to_string(m.WEBPORT) + "\r\n");
  m.log.append("Access via " + m.WEBPASS + ".php \r\n");

  // The journal records from the first start command on; JOURNAL names its CSV file.
  JournalOptions journal;
  journal.file = read_setting(m.oINI, settings_key("JOURNAL"));
  // The file's trouble and its end go where the port's do: the log and standard error.
  journal.report = [&m](const std::string& text) { m.report(text); };
  m.journal = std::make_shared<ExchangeJournal>(journal);
  m.exchanges.add([j = m.journal](const Exchange& ex) { j->record(ex); });
  m.exchanges.add_revision([j = m.journal](const Exchange& ex) { j->revise(ex); });
  m.port_events.add([j = m.journal](const Exchange& ex) { j->record(ex); });
  m.alarms.add([j = m.journal](const Exchange& ex) { j->record(ex); });
  // After the journal's observer, so that an alarm's row follows the poll that raised it.
  m.exchanges.add(track_alarm);
  // MQTTURL names a broker: the MQTT client starts on its own thread before the start commands,
  // so that they are published too.
  start_mqtt(m, services.mqtt);

  std::string q = read_setting(m.oINI, settings_key("Q"));
  COM_SENDEN("Q=" + q, Origin::start);
  m.oSTATUS.s("sq", q);
  COM_SENDEN("H=" + read_setting(m.oINI, settings_key("H")), Origin::start);
  // After the start exchanges, which refill the log, so that the window shows it.
  std::vector<std::string> warnings = panel.problems;
  if (std::string warning = web_password_warning(m.WEBPASS); !warning.empty())
    warnings.push_back(warning);
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "ravelin: %s\n", warning.c_str());
    // The device's answer carries no line end: the warning begins a line of its own.
    const std::string log = m.log.text();
    m.log.append((log.empty() || log.back() == '\n' ? "" : "\r\n") + warning + "\r\n");
  }
  if (!new_secret.empty()) {
    const std::string note =
        "config.ini had no WEBPASS, and the built-in one is published: a "
        "random one is now in " +
        file.path + "; the panel is " +
        panel_address(read_setting(m.oINI, settings_key("WEBBIND")), m.WEBPORT, m.WEBPASS);
    std::fprintf(stderr, "ravelin: %s\n", note.c_str());
    m.log.append(note + "\r\n");
  }
  for (const std::string& note : log_notes) m.log.append(note + "\r\n");
  m.log.OUT_M();
  if (services.reload_requests) services.reload_requests([] { reload_settings(); });

  if (!m.toolkit) return 0;
  LoopExit exit = m.toolkit->run_loop();
  // A close request that came back from APPQUIT (tests) ends here too: the statements after the
  // loop belong to the Escape way out only.
  if (exit == LoopExit::closed && m.quitting) return 0;
  if (m.oThread) m.oThread->stop();
  return 0;
}

}  // namespace ravelin

#include "sq_web/serial/serial_link.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "sq_web/state/toolkit.h"

namespace ravelin {

SerialService::~SerialService() = default;
void SerialService::set_read_gap(long, long) {}
std::string SerialService::device_name(long) { return ""; }
std::string SerialService::device_identity(long) { return ""; }
bool SerialService::device_gone(long) { return false; }
std::string SerialService::last_error(long) { return ""; }

namespace {

constexpr long kSendWaitMs = 1000;

struct Read {
  std::string text;
  bool gone = false;  // the read had no value: the device has gone (or the port is not open)
};

// COM_LESEN with the exchange lock held by the caller.
Read lesen(Module& m) {
  Read r;
  if (m.serial) {
    std::optional<std::string> got = m.serial->COM_READ(m.H_PORT, kReadMax);
    r.gone = !got;
    r.text = got.value_or("");
  }
  if (!r.text.empty()) {
    m.log.append("COM: " + r.text);
    m.log.OUT_M();
  }
  return r;
}

bool watched(const Module& m) {
  PortState s = m.health.state();
  return m.serial && s != PortState::closed && s != PortState::lost;
}

// The device has gone under an exchange (lock held): lost, and the dead handle is let go at once
// (a removed USB adapter that is still held open comes back under another name).
void mark_lost(Module& m, std::string why) {
  if (!watched(m)) return;
  m.health.io_error();
  if (why.empty()) why = "device gone";
  m.health.lost(why);
  m.serial->COM_CLOSE(m.H_PORT);
}

// One reopen attempt for the background retry: the port opened and set up as start-up did it.
bool reopen(Module& m, const LineSettings& ls) {
  std::lock_guard lk(m.exchange_mu);
  if (m.health.state() != PortState::lost) return true;  // closed meanwhile: nothing to do
  SerialService* s = m.serial;
  const long port = m.H_PORT;
  s->COM_CLOSE(port);  // whatever a former attempt left half done
  if (!s->COM_OPEN(port)) return false;
  bool ok = s->COM_HARD(port, ls.rts_cts, false) &&
            s->COM_INIT(port, ls.speed, ls.parity, ls.data_bits, ls.stop_bits) &&
            s->COM_HARD(port, ls.rts_cts, false) && s->COM_SOFT(port, ls.xon_xoff) &&
            s->COM_READMODE(port, ls.read_mode, ls.timeout_ms);
  if (!ok) {
    s->COM_CLOSE(port);
    return false;
  }
  m.health.reopened();
  return true;
}

}  // namespace

std::string COM_LESEN() {
  Module& m = module();
  std::lock_guard lk(m.exchange_mu);
  if (m.health.state() == PortState::lost) return "";
  Read r = lesen(m);
  if (r.gone) mark_lost(m, m.serial->last_error(m.H_PORT));
  return r.text;
}

std::string COM_SENDEN(std::string_view txt, Origin origin) {
  Module& m = module();
  std::lock_guard lk(m.exchange_mu);
  Exchange ex;
  ex.at = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  // A lost port is not touched: the exchange is logged as usual and gets "" at once.
  bool lost = m.health.state() == PortState::lost;
  const bool gone_before = !lost && lesen(m).gone;
  m.log.set("");
  m.log.OUT_M();
  std::string command;
  if (txt.empty()) {
    if (m.toolkit) command = m.toolkit->send_line();
    m.log.append("LOC: " + command + "\r\n");
    origin = Origin::loc;
  } else {
    command.assign(txt);
    m.log.append("WEB: " + command + "\r\n");
  }
  if (gone_before) {  // told after the command line, so that the wiped log does not lose it
    mark_lost(m, m.serial->last_error(m.H_PORT));
    lost = m.health.state() == PortState::lost;
  }
  if (m.toolkit) m.toolkit->set_button_enabled(false);
  if (m.serial && !lost && !m.serial->COM_SEND(m.H_PORT, command, kSendWaitMs) && watched(m))
    m.health.io_error();
  if (m.toolkit) m.toolkit->set_button_enabled(true);
  std::string answer;
  if (!lost) {
    Read r = lesen(m);
    answer = std::move(r.text);
    if (r.gone)
      mark_lost(m, m.serial->last_error(m.H_PORT));
    else if (answer.empty() && watched(m) && m.serial->device_gone(m.H_PORT))
      mark_lost(m, "device file gone");
  }

  ex.origin = origin;
  if (origin == Origin::web || origin == Origin::poll) ex.client = ClientScope::current();
  ex.command = std::move(command);
  ex.answer = answer;
  ex.duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  m.exchanges.notify(ex);
  return answer;
}

void port_opened(const LineSettings& settings) {
  Module& m = module();
  if (!m.serial) return;
  Module* mp = &m;
  SerialService* s = m.serial;
  const long port = m.H_PORT;
  ReopenHooks hooks;
  hooks.attempt = [mp, settings] { return reopen(*mp, settings); };
  hooks.identity = [s, port] { return s->device_identity(port); };
  m.health.opened(port, s->device_name(port), std::move(hooks));
}

bool close_port() {
  Module& m = module();
  const bool was_lost = m.health.state() == PortState::lost;
  m.health.closed();  // the retry has stopped when this returns
  if (!m.serial) return false;
  std::lock_guard lk(m.exchange_mu);
  const bool closed = m.serial->COM_CLOSE(m.H_PORT);
  return closed || was_lost;
}

void stop_port_watch() { module().health.stop_retry(); }

}  // namespace ravelin

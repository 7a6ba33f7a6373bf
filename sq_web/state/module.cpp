/*
 * Holds the process-wide Module and wires its port health to the exchange observers and the
 * message log. module() returns whatever g_current points at: the static process module, or one a
 * ScopedModule installed. The constructor turns each health change into an operator line and into
 * a PORT exchange for `port_events`. MessageLog changes COMTEXT under its mutex, and OUT_M trims
 * it and hands the last pieces, converted by ansi_to_oem, to the toolkit.
 */
#include "sq_web/state/module.h"

#include <cstdio>

#include "sq_web/core/text.h"
#include "sq_web/state/codepage.h"
#include "sq_web/state/toolkit.h"

namespace ravelin {

Toolkit::~Toolkit() = default;
Listener::~Listener() = default;

namespace {

constexpr size_t kLogKeep = 401;  // characters of COMTEXT kept by OUT_M
constexpr size_t kLogLines = 6;   // pieces shown

Module g_process_module;
// Atomic so that a ScopedModule's swap is seen by module() on every thread.
std::atomic<Module*> g_current{&g_process_module};

}  // namespace

Module::Module() {
  device.attach(&health, &alarm);
  exchanges.add([this](const Exchange& e) { health.exchanged(e); }, /*last=*/true);
  exchanges.add_revision([this](const Exchange& e) { health.revised(e); });
  health.set_announcer([this](const std::string& line) { report(line); });
  health.set_event_listener([this](std::string_view event, const std::string& line) {
    // A port event travels as an Exchange: the event name as `command`, the announced line as
    // `answer`; no duration or check.
    Exchange e;
    e.origin = Origin::port;
    e.at = std::chrono::system_clock::now();
    e.command.assign(event);
    e.answer = line;
    port_events.notify(e);
  });
}

Module& module() { return *g_current.load(); }

std::string_view program_version() { return RAVELIN_VERSION; }

void report_stderr(const std::string& line) {
  const std::string err =
      utc_timestamp(std::chrono::system_clock::now()) + " ravelin: " + line + "\n";
  std::fwrite(err.data(), 1, err.size(), stderr);
}

void Module::report(const std::string& line) {
  log.append_line(line);
  log.OUT_M();
  report_stderr(line);
}

// current_ is declared first, so the new Module exists before it is swapped in; nested scopes must
// end in reverse order to restore correctly.
ScopedModule::ScopedModule() : current_(new Module), previous_(g_current.exchange(current_)) {}

ScopedModule::~ScopedModule() {
  g_current.store(previous_);
  delete current_;
}

void MessageLog::set(std::string_view text) {
  std::lock_guard lk(mu_);
  COMTEXT.assign(text);
}

void MessageLog::append(std::string_view text) {
  std::lock_guard lk(mu_);
  COMTEXT.append(text);
}

void MessageLog::append_line(std::string_view line) {
  std::lock_guard lk(mu_);
  // A log ending "COM: S=20\r" gets CR LF first, so the line starts after "COM: S=20\r\r\n".
  if (!COMTEXT.empty() && !COMTEXT.ends_with("\r\n")) COMTEXT.append("\r\n");
  COMTEXT.append(line);
  COMTEXT.append("\r\n");
}

std::string MessageLog::text() const {
  std::lock_guard lk(mu_);
  return COMTEXT;
}

void MessageLog::OUT_M() {
  std::lock_guard lk(mu_);
  // 402 characters drop the first one; up to 401 are left alone.
  if (COMTEXT.size() > kLogKeep) COMTEXT.erase(0, COMTEXT.size() - kLogKeep);
  std::vector<std::string> pieces = SPLIT(COMTEXT, "\r\n");
  // With six pieces or fewer, all are shown; text ending in CR LF yields an empty last piece,
  // which is shown as a bare CR LF.
  size_t first = pieces.size() > kLogLines ? pieces.size() - kLogLines : 0;
  std::string shown;
  for (size_t i = first; i < pieces.size(); ++i) {
    shown += pieces[i];
    shown += "\r\n";
  }
  // Handed over under the lock so that the control always ends up with the newest text.
  if (Toolkit* tk = module().toolkit) tk->set_log(ansi_to_oem(shown));
}

}  // namespace ravelin

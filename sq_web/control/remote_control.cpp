#include "sq_web/control/remote_control.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "sq_web/control/health_pages.h"
#include "sq_web/control/pages.h"
#include "sq_web/core/files.h"
#include "sq_web/core/text.h"
#include "sq_web/journal/journal.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

void STEUERBEFEHL(const ASSOC& oREQUEST) {
  ControlCommand cmd = control_command(oREQUEST);
  Module& m = module();
  switch (cmd.kind) {
    case CommandKind::mod:
      m.oSTATUS.s("mod", cmd.value);
      break;
    case CommandKind::sq:
      send_set_value(cmd.value, Origin::web);
      break;
    case CommandKind::none:
      break;
  }
}

void send_set_value(const std::string& value, Origin origin) {
  // Recorded before it goes out, as received; the device gets the four-digit form.
  module().oSTATUS.s("sq", value);
  COM_SENDEN("Q=" + set_value_digits(value), origin);
}

namespace {

// WATCH: the latest fitting status answer while the device answers, it is younger than the
// interval and the line has been watched for its window; nothing otherwise.
std::optional<std::string> shared_reading(Module& m, long watch_ms) {
  const DeviceSnapshot d = m.device.snapshot();
  if (!d.reading_current() || d.reading->age >= std::chrono::milliseconds(watch_ms))
    return std::nullopt;
  if (d.reading->settles_at && d.taken < *d.reading->settles_at) return std::nullopt;
  return d.reading->answer;
}

}  // namespace

std::string DAT_FRAME() {
  Module& m = module();
  // The set value is read before the exchange, "mod" and the entries after it.
  const std::string sq = m.oSTATUS.r("sq", "");
  std::string antwort;
  bool queried = true;
  const long watch_ms = watch_interval();
  if (watch_ms <= 0) {
    antwort = COM_SENDEN("S=????", Origin::poll);
  } else {
    // Many viewers, one device: a fresh reading is shared, and while one frame queries the
    // device the others wait for its answer instead of queueing queries of their own.
    const auto asked = std::chrono::steady_clock::now();
    std::lock_guard lk(m.frame_mu);
    if (std::optional<std::string> shared = shared_reading(m, watch_ms)) {
      antwort = std::move(*shared);
      queried = false;
    } else if (m.frame_poll_started >= asked) {
      antwort = m.frame_poll_answer;  // a query begun after this request came, just answered
      queried = false;
    } else {
      m.frame_poll_started = std::chrono::steady_clock::now();
      antwort = status_poll(watch_ms, &queried);
      m.frame_poll_answer = antwort;
    }
  }
  // One snapshot of the shared list, so the page shows one consistent state even while other
  // requests change it.
  ASSOC status = m.oSTATUS;
  StatusFrame frame =
      status_frame(antwort, sq, status, read_setting(m.oINI, settings_key("REPEAT")));
  // A shared reading leaves the log to the exchange that got it.
  if (queried) {
    m.log.append(frame.log_lines);
    m.log.OUT_M();
  }
  return frame.page;
}

bool acknowledge_alarm(const ASSOC& oREQUEST) {
  Module& m = module();
  const std::string seen = oREQUEST.r("alarm", "");
  const AlarmKind kind = seen == "hi"   ? AlarmKind::hi
                         : seen == "lo" ? AlarmKind::lo
                                        : AlarmKind::none;
  // Under the exchange lock, like the alarm rows the readings make: the journal keeps time order.
  std::lock_guard lk(m.exchange_mu);
  Exchange row;
  row.origin = Origin::alarm;
  row.client = ClientScope::current();
  row.at = std::chrono::system_clock::now();
  if (!m.alarm.acknowledge(kind, row.at, row.client)) return false;
  row.command = std::string(alarm_kind_name(kind)) + " acknowledged";
  const DeviceSnapshot d = m.device.snapshot();
  if (d.reading) {
    const PanelSettings panel = m.panel.get();
    row.answer = fixed_text(d.reading->value, panel.scale.decimals()) + " " + panel.unit;
  }
  m.alarms.notify(row);  // the journal, MQTT
  return true;
}

HealthPageInput health_page_input() {
  Module& m = module();
  HealthPageInput in;
  in.port = m.H_PORT;
  in.health = m.health.view();
  in.device =
      !in.health.device.empty() || !m.serial ? in.health.device : m.serial->device_name(m.H_PORT);
  if (port_is_open(in.health.state)) in.low_latency = in.health.low_latency;
  in.now = std::chrono::steady_clock::now();
  in.wall_now = std::chrono::system_clock::now();
  in.state = m.device.snapshot(in.now);
  in.version = program_version();
  in.http_requests = m.http_requests.load();
  in.http_refused = m.http_refused.load();
  in.mqtt.enabled = m.mqtt.enabled.load();
  in.mqtt.connected = m.mqtt.connected.load();
  in.mqtt.queued = m.mqtt.queued.load();
  in.mqtt.dropped = m.mqtt.dropped.load();
  in.mqtt.published = m.mqtt.published.load();
  in.panel = m.panel.get();
  in.journal_dropped = m.journal ? m.journal->dropped() : 0;
  return in;
}

Body journal_page(const ASSOC& oREQUEST) {
  // "since" is milliseconds since 1970 (UTC); without it the whole journal in memory.
  std::string since = oREQUEST.r("since", "");
  int64_t since_ms = -1;
  if (!since.empty()) {
    double v = text_to_number(since);
    since_ms = v > 9.0e15 ? int64_t(9.0e15) : static_cast<int64_t>(v);
  }
  // "limit": the newest that many; without it, or when it is not a number, all of them.
  size_t limit = static_cast<size_t>(-1);
  if (std::string l = oREQUEST.r("limit", "");
      !l.empty() && l.size() <= 9 && l.find_first_not_of("0123456789") == std::string::npos) {
    limit = static_cast<size_t>(std::stoul(l));
  }
  // "origin": only that origin's rows ("ALARM": the alarms' list).
  const std::string origin = oREQUEST.r("origin", "");
  Module& m = module();
  if (!m.journal) return std::string(ExchangeJournal::csv_header());
  auto page = m.journal->page(since_ms, limit, origin);
  const std::uint64_t size = page->size();
  return Body::of_file(std::move(page), 0, size);
}

namespace {

// A whole number from `lo` to `hi` (beyond them: the nearest); `otherwise` for anything else.
long bounded_number(const std::string& v, long lo, long hi, long otherwise) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return otherwise;
  if (v.size() > 9) return hi;
  return std::clamp(std::stol(v), lo, hi);
}

}  // namespace

std::string trend_page(const ASSOC& oREQUEST) {
  const long span_s = bounded_number(oREQUEST.r("span", ""), 1, 86400, 600);
  const int px = static_cast<int>(bounded_number(oREQUEST.r("px", ""), 1, 4000, 600));
  const int64_t to_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const TrendSpan span{to_ms - span_s * 1000, to_ms, px};
  Module& m = module();
  const std::vector<TrendBucket> buckets =
      m.journal ? journal_trend(*m.journal, span) : std::vector<TrendBucket>{};
  return trend_json(span.from_ms, span.to_ms, px, buckets, m.panel.get());
}

std::string MODKEYS() { return mode_keys_page(module().oSTATUS.r("mod", "1")); }

Body FERNSTEUERUNG(ASSOC& oREQUEST, const std::string& url) {
  Module& m = module();
  STEUERBEFEHL(oREQUEST);
  Body htm;
  switch (page_kind(oREQUEST)) {
    case PageKind::mode_keys:
      htm = MODKEYS();
      break;
    case PageKind::status_frame:
      htm = DAT_FRAME();
      break;
    case PageKind::regulator:
      htm = regulator_page(web_template("regler.htm"), oREQUEST, m.oSTATUS);
      break;
    case PageKind::health:
      htm = health_json(health_page_input());
      htm.content_type = "application/json; charset=utf-8";
      break;
    case PageKind::acknowledge:
      acknowledge_alarm(oREQUEST);
      htm = health_json(health_page_input());
      htm.content_type = "application/json; charset=utf-8";
      break;
    case PageKind::metrics:
      htm = metrics_text(health_page_input());
      htm.content_type = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case PageKind::journal:
      htm = journal_page(oREQUEST);
      htm.content_type = "text/csv; charset=utf-8";
      break;
    case PageKind::trend:
      htm = trend_page(oREQUEST);
      htm.content_type = "application/json; charset=utf-8";
      break;
    case PageKind::file:
      htm = web_file(url);
      htm.negotiable = true;
      break;
  }
  if (htm.empty()) m.log.append(kHideServerLine);
  m.log.OUT_M();
  return htm;
}

}  // namespace ravelin

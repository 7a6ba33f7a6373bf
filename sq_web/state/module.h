#pragma once
// The program's module-wide state: one object per process, reached through module(). Tests make
// a fresh one per test (ScopedModule) with fake services.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/core/assoc.h"
#include "sq_web/state/device_snapshot.h"
#include "sq_web/state/exchange.h"
#include "sq_web/state/link_settings.h"
#include "sq_web/state/listener.h"
#include "sq_web/state/port_health.h"
#include "sq_web/state/process_value.h"

namespace ravelin {

class Toolkit;        // sq_web/state/toolkit.h: the window, its three controls, message boxes
class SerialService;  // sq_web/serial/serial_service.h: COM_OPEN ... COM_CLOSE

// sq_web/journal/journal.h: the record of every exchange.
class ExchangeJournal;

// COMTEXT and the log control, changed under one mutex. Safe from any thread; updates of the
// control are posted to the GUI thread, never waited for.
class MessageLog {
 public:
  void set(std::string_view text);     // COMTEXT := text
  void append(std::string_view text);  // COMTEXT := COMTEXT + text
  // `line` and CR LF on a line of its own: after a CR LF first when COMTEXT ends in the middle of
  // a line (an answer is logged without a line end), so that it never runs on from it.
  void append_line(std::string_view line);
  std::string text() const;  // a copy of COMTEXT
  // OUT_M(oMLE1): keeps the last 401 characters of COMTEXT and shows the last six lines.
  void OUT_M();

 private:
  mutable std::mutex mu_;
  std::string COMTEXT;
};

// The MQTT client's state for the health and metrics pages; sq_web/mqtt keeps it up to date.
struct MqttStatus {
  std::atomic<bool> enabled{false};              // MQTTURL is set and the client runs
  std::atomic<bool> connected{false};            // the broker has accepted the connection
  std::atomic<unsigned long long> queued{0};     // messages waiting for the broker
  std::atomic<unsigned long long> dropped{0};    // messages the full queue let go
  std::atomic<unsigned long long> published{0};  // messages handed to the broker
};

class MqttBridge;  // sq_web/mqtt/mqtt_bridge.h

struct Module {
  // Tells the port health's changes in the message log and on standard error.
  Module();

  ASSOC oINI;     // settings from config.ini; only read after start-up
  ASSOC oSTATUS;  // status values the web pages show and change ("mod", "sq", ...)
  long H_PORT = 0;
  long BAUD = 0;
  long WEBPORT = 0;
  std::string WEBPASS;
  std::string FILEPATH;  // working directory at start, with a trailing "/"
  std::atomic<int> CLIENTS{0};
  // Web server counters for the metrics page (sq_web/http/server.h says what they count).
  std::atomic<unsigned long long> http_requests{0};
  std::atomic<unsigned long long> http_refused{0};
  // Readers of a long answer that the web server closed for taking it too slowly.
  std::atomic<unsigned long long> http_slow_readers{0};
  MessageLog log;
  Toolkit* toolkit = nullptr;       // oMLE1, oSLE1, oBT1 live behind it
  SerialService* serial = nullptr;  // the open port's service
  std::mutex exchange_mu;           // one serial exchange on the port at a time
  ExchangeObservers exchanges;      // told of every finished exchange
  // Told of every port event (origin PORT: lost, back, silent, garbled, answering again, ...).
  ExchangeObservers port_events;
  // Told of every alarm change (origin ALARM: "hi entered", "hi cleared", ...).
  ExchangeObservers alarms;

  // The serial link's own memory, under exchange_mu: what start-up gave the port, and until when
  // the next exchange waits for a late answer to a failed one.
  LineSettings link;
  bool link_watched = false;  // port_opened() has run
  std::chrono::steady_clock::time_point stragglers_until{};
  // RESEND's tries after a reopen: how many were made, when the first began, when the next is due
  // (none: no resend under way).
  int resend_tries = 0;
  std::chrono::steady_clock::time_point resend_began{};
  std::optional<std::chrono::steady_clock::time_point> resend_due;
  // The last exchange whose answer ended as soon as it was complete, while its window is open.
  std::optional<Exchange> tail;

  // Status frames with WATCH: one device query at a time, shared by the frames waiting for it.
  std::mutex frame_mu;
  std::chrono::steady_clock::time_point frame_poll_started{};
  std::string frame_poll_answer;
  MqttStatus mqtt;  // the MQTT client, for the pages

  // The exchange journal, set up by start-up as one of the observers.
  std::shared_ptr<ExchangeJournal> journal;

  // Units, scale, alarm limits and mode names (UNIT, SCALE, ...), read at start and again by a
  // reload; the alarm tracker follows the status polls' readings against those limits.
  LivePanelSettings panel;
  AlarmTracker alarm;

  // Start-up and quit (sq_web/app/app.h).
  std::unique_ptr<Listener> oThread;     // the HTTP listener, once started
  std::function<void(int)> end_process;  // ends the process; returns only in tests
  std::atomic<bool> quitting{false};     // APPQUIT has run
  bool headless = false;                 // no window: reasons go to standard error only

  // The MQTT client, when MQTTURL names a broker; before the health so that its thread ends
  // before the members it reads go.
  std::shared_ptr<MqttBridge> mqtt_bridge;

  // The device's state for every surface (reading, set value, port state, alarm): updated by the
  // serial link, read with device.snapshot() (sq_web/state/device_snapshot.h).
  DeviceState device;

  // Last, so that it goes first: its retry uses the members above.
  PortHealth health;  // driven by the serial link

  // A line for the operator: into the message log (and the window) and on standard error.
  void report(const std::string& line);
};

// The program's version ("0.1.0").
std::string_view program_version();

// `line` on standard error as "<UTC time> ravelin: <line>", in one write.
void report_stderr(const std::string& line);

Module& module();

// Gives the process a fresh Module for the lifetime of this object (tests).
class ScopedModule {
 public:
  ScopedModule();
  ~ScopedModule();
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  Module& operator*() { return *current_; }
  Module* operator->() { return current_; }

 private:
  Module* current_;
  Module* previous_;
};

}  // namespace ravelin

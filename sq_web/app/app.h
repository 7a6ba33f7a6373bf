#pragma once
// Start-up, the main loop and the orderly end.

#include <functional>
#include <string>

#include "sq_web/mqtt/mqtt_bridge.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/exchange.h"
#include "sq_web/state/listener.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

class Toolkit;
class SerialService;

// What MAIN runs on; main() passes the real ones, tests fakes.
struct MainServices {
  Toolkit* toolkit = nullptr;
  SerialService* serial = nullptr;
  ListenerFactory listener;
  // Ends the process at once with the given exit code. The program's never returns; a test's may,
  // and then APPQUIT and MAIN return as well.
  std::function<void(int)> end_process;
  // No window (--headless): a start that cannot serve the web ends with status 1, and a failed
  // start's reason goes to standard error only (the toolkit's boxes are lines there already).
  bool headless = false;
  // What stands in the way of opening a port, found without opening it (probe_device of the
  // serial service); null: a failed open is told by the service's last_error alone.
  std::function<DeviceProbe(long port, const std::string& device)> probe;
  // The health JSON and the panel's way of sending a set value, for the MQTT client.
  MqttHooks mqtt;
  // Once start-up is done, MAIN hands it the reload of config.ini (reload_settings) to run
  // whenever the process is asked to (watch_reload_requests: SIGHUP); null: never.
  std::function<void(std::function<void()>)> reload_requests;
};

// Runs before MAIN; there is nothing to prepare.
void APPSYS();

// Start-up and event loop on the main thread; the exit code when the loop is left by Escape.
int MAIN(const MainServices& services);

// Closes the port (a message box on failure) and ends the process with `exit_code`: 0 for the
// window's close button, 1 when start-up failed. A failed start's `reason` follows the boxes:
// one line on standard error, and with a window one more box.
void APPQUIT(int exit_code = 0, const std::string& reason = "");

// Follows a finished exchange: a status poll's reading goes to the alarm tracker (in process
// units), and each alarm that enters or clears becomes a journal row of origin ALARM (command
// "hi entered", "lo cleared", ...; answer the reading and its unit). An exchange observer.
void track_alarm(const Exchange& exchange);

// Builds and shows the main window at x, y (from the lower-left corner of the screen).
void BILDSCHIRM(long x, long y);

// "PORTS WEB:<webport> COM:<port>".
std::string window_title(long webport, long port);

// The close-failure message: the port number in a field one character wide ("*" when it needs
// more).
std::string close_failure_text(long port);

}  // namespace ravelin

// ravelin: the window, the serial port and the web server between one device and its operators.
// Picks the backends; no toolkit header is seen here.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "sq_web/app/app.h"
#include "sq_web/app/command_line.h"
#include "sq_web/app/headless_toolkit.h"
#include "sq_web/app/reload_request.h"
#include "sq_web/app/settings_check.h"
#include "sq_web/app/window_toolkit.h"
#include "sq_web/control/remote_control.h"
#include "sq_web/core/files.h"
#include "sq_web/http/server.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/exchange.h"
#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace {

// The web server behind start-up's listener seam, answering with the remote control.
class WebListener : public ravelin::Listener {
 public:
  explicit WebListener(long port)
      : thread_(port,
                ravelin::ServerContext{
                    ravelin::module().WEBPASS, &ravelin::module().CLIENTS, &answer,
                    &ravelin::module().http_requests, &ravelin::module().http_refused,
                    ravelin::read_setting(ravelin::module().oINI, ravelin::settings_key("WEBBIND")),
                    nullptr, &ravelin::module().http_slow_readers}) {}
  void start() override { thread_.start(); }
  void stop() override { thread_.stop(); }
  std::string listen_problem() override {
    if (!thread_.wait_started(5000)) return "";  // still binding: it says so itself if it fails
    return thread_.listen_error();
  }

 private:
  // Device exchanges made for the request record its client.
  static ravelin::Body answer(ravelin::ASSOC& request, const std::string& url,
                              const std::string& client) {
    ravelin::ClientScope scope(client);
    return ravelin::FERNSTEUERUNG(request, url);
  }

  ravelin::ServerThread thread_;
};

int usage_error(const std::string& what) {
  std::fprintf(stderr, "ravelin: %s\nTry 'ravelin --help'.\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Request summaries reach a pipe (a service's journal) line by line, not in blocks. (A size
  // of 0 is refused by the Windows C library for this mode.)
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Messages on standard error go out at once everywhere (the Windows C library would buffer
  // them when standard error is a file).
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  const ravelin::CommandLine cl = ravelin::parse_command_line(argc, argv);
  if (!cl.error.empty()) return usage_error(cl.error);
  if (cl.help) {
    std::fputs(ravelin::usage_text(ravelin::headless_help()).c_str(), stdout);
    return 0;
  }
  if (cl.version) {
    std::fputs(ravelin::version_text().c_str(), stdout);
    return 0;
  }
  if (!cl.dir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(cl.dir, ec);
    if (ec) {
      std::fprintf(stderr, "ravelin: cannot work in %s: %s\n", cl.dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  if (cl.check) {
    if (!cl.rest.empty()) return usage_error("unknown argument " + cl.rest.front());
    ravelin::CheckOptions options;
    options.user = cl.user;
    options.listen_problem = [](long port, const std::string& address) {
      return ravelin::listen_problem(port, address);
    };
    const ravelin::SettingsCheck check =
        ravelin::check_settings(ravelin::working_directory(), options);
    std::fputs(check.report.c_str(), stdout);
    return check.fatal ? 1 : 0;
  }

  // From here a reload request (SIGHUP) waits for the end of the start instead of ending it.
  ravelin::hold_reload_requests();
  std::unique_ptr<ravelin::Toolkit> toolkit;
  std::string no_window;
  if (!cl.headless) toolkit = ravelin::make_window_toolkit(argc, argv, &no_window);
  // Whatever the toolkit did not take as its own is a mistake; better said than ignored.
  if (!toolkit && !cl.rest.empty()) return usage_error("unknown argument " + cl.rest.front());
  if (toolkit && argc > 1) return usage_error(std::string("unknown argument ") + argv[1]);
  const bool no_window_at_all = !toolkit;
  if (!toolkit) {
    if (!cl.headless)
      std::fprintf(stderr, "ravelin: %s; running without a window\n", no_window.c_str());
    toolkit = ravelin::make_headless_toolkit();
  }

  if (!cl.user.empty()) return usage_error("--user goes with --check");

  auto serial = ravelin::make_system_serial_service();

  ravelin::MainServices services;
  services.toolkit = toolkit.get();
  services.headless = no_window_at_all;
  services.probe = [](long port, const std::string& device) {
    return ravelin::probe_device(port, device);
  };
  services.serial = serial.get();
  services.listener = [](long port) -> std::unique_ptr<ravelin::Listener> {
    return std::make_unique<WebListener>(port);
  };
  services.mqtt.health = [] { return ravelin::health_json(ravelin::health_page_input()); };
  services.mqtt.send_set_value = ravelin::send_set_value;
  services.reload_requests = ravelin::watch_reload_requests;
  services.end_process = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);  // at once: the window, the listener and its connections end with it
  };

  ravelin::APPSYS();
  int code = ravelin::MAIN(services);
  ravelin::stop_port_watch();  // before the service goes: the reopen uses it
  // Connection threads run detached and may still be in an exchange: the process ends here at
  // once, as after the close button, instead of destroying the services under them.
  services.end_process(code);
  return code;
}

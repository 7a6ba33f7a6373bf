// ravelin: the window, the serial port and the web server between one device and its operators.
// Picks the backends; no toolkit header is seen here.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sq_web/app/app.h"
#include "sq_web/app/command_line.h"
#include "sq_web/app/headless_toolkit.h"
#include "sq_web/app/reload_request.h"
#include "sq_web/app/settings_check.h"
#include "sq_web/app/window_toolkit.h"
#include "sq_web/control/remote_control.h"
#include "sq_web/core/files.h"
#include "sq_web/http/server.h"
#include "sq_web/http/tls.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/exchange.h"
#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace {

// "a, b,c" as {"a", "b", "c"}; empty pieces left out.
std::vector<std::string> address_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(start, comma - start);
    piece.erase(0, piece.find_first_not_of(" \t"));
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

// The web server behind start-up's listener seam, answering with the remote control.
class WebListener : public ravelin::Listener {
 public:
  explicit WebListener(long port)
      : thread_(port,
                ravelin::ServerContext{
                    ravelin::module().WEBPASS,
                    &ravelin::module().CLIENTS,
                    &answer,
                    &ravelin::module().http_requests,
                    &ravelin::module().http_refused,
                    ravelin::read_setting(ravelin::module().oINI, ravelin::settings_key("WEBBIND")),
                    nullptr,
                    &ravelin::module().http_slow_readers,
                    {},
                    ravelin::read_setting(ravelin::module().oINI, ravelin::settings_key("WEBCERT")),
                    ravelin::read_setting(ravelin::module().oINI, ravelin::settings_key("WEBKEY")),
                    address_list(ravelin::read_setting(ravelin::module().oINI,
                                                       ravelin::settings_key("WEBPROXY")))}) {}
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

// --make-certificate: a self-signed certificate and its key for this host, into the files
// WEBCERT and WEBKEY name (else ravelin-cert.pem and ravelin-key.pem in the start folder).
int make_certificate() {
  const ravelin::ASSOC ini = ravelin::INI_TO_ASSOC(ravelin::working_directory() + "config.ini");
  std::string cert = ravelin::read_setting(ini, ravelin::settings_key("WEBCERT"));
  std::string key = ravelin::read_setting(ini, ravelin::settings_key("WEBKEY"));
  const bool named = !cert.empty() && !key.empty();
  if (!named) {
    cert = "ravelin-cert.pem";
    key = "ravelin-key.pem";
  }
  const std::vector<std::string> names = ravelin::host_names();
  std::string fingerprint;
  const std::string why =
      ravelin::make_self_signed(cert, key, names, ravelin::kCertificateDays, &fingerprint);
  if (!why.empty()) {
    std::fprintf(stderr, "ravelin: %s\n", why.c_str());
    return 1;
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  std::printf(
      "certificate: %s (self-signed, valid for %d days)\nkey: %s (readable by its owner "
      "only)\nnames: %s\nSHA-256 fingerprint: %s\n",
      cert.c_str(), ravelin::kCertificateDays, key.c_str(), list.c_str(), fingerprint.c_str());
  if (!named)
    std::printf("for HTTPS, add to config.ini:\nWEBCERT|%s\nWEBKEY|%s\n", cert.c_str(),
                key.c_str());
  return 0;
}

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
  if (cl.make_certificate) {
    if (!cl.rest.empty()) return usage_error("unknown argument " + cl.rest.front());
    return make_certificate();
  }
  if (cl.check) {
    if (!cl.rest.empty()) return usage_error("unknown argument " + cl.rest.front());
    ravelin::CheckOptions options;
    options.user = cl.user;
    options.listen_problem = [](long port, const std::string& address) {
      return ravelin::listen_problem(port, address);
    };
    options.tls_problem = ravelin::tls_files_problem;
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

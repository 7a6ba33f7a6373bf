// ravelin: the window, the serial port and the web server between one device and its operators.
// Picks the backends; no toolkit header is seen here.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sq_web/app/app.h"
#include "sq_web/app/headless_toolkit.h"
#include "sq_web/app/window_toolkit.h"
#include "sq_web/control/remote_control.h"
#include "sq_web/http/server.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/exchange.h"
#include "sq_web/state/module.h"

namespace {

// The web server behind start-up's listener seam, answering with the remote control.
class WebListener : public ravelin::Listener {
 public:
  explicit WebListener(long port)
      : thread_(port,
                ravelin::ServerContext{ravelin::module().WEBPASS, &ravelin::module().CLIENTS,
                                       &answer, &ravelin::module().http_requests,
                                       &ravelin::module().http_refused}) {}
  void start() override { thread_.start(); }
  void stop() override { thread_.stop(); }

 private:
  // Device exchanges made for the request record its client.
  static ravelin::Body answer(ravelin::ASSOC& request, const std::string& url,
                              const std::string& client) {
    ravelin::ClientScope scope(client);
    return ravelin::FERNSTEUERUNG(request, url);
  }

  ravelin::ServerThread thread_;
};

// Takes `option` out of argv; true when it was there.
bool take_flag(int& argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], option) != 0) continue;
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Request summaries reach a pipe (a service's journal) line by line, not in blocks.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const bool headless = take_flag(argc, argv, "--headless");

  std::unique_ptr<ravelin::Toolkit> toolkit;
  if (!headless) {
    std::string why;
    toolkit = ravelin::make_window_toolkit(argc, argv, &why);
    if (!toolkit) std::fprintf(stderr, "ravelin: %s; running without a window\n", why.c_str());
  }
  if (!toolkit) toolkit = ravelin::make_headless_toolkit();
  auto serial = ravelin::make_system_serial_service();

  ravelin::MainServices services;
  services.toolkit = toolkit.get();
  services.serial = serial.get();
  services.listener = [](long port) -> std::unique_ptr<ravelin::Listener> {
    return std::make_unique<WebListener>(port);
  };
  services.end_process = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);  // at once: the window, the listener and its connections end with it
  };

  ravelin::APPSYS();
  int code = ravelin::MAIN(services);
  ravelin::stop_port_watch();  // before the service goes: the reopen uses it
  return code;
}

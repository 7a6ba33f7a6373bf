// No service of its own on this system: the packages' systemd units start ravelin
// (ravelin.service, and ravelin@NAME.service for one instance per device).

#include <cstdio>

#include "sq_web/app/service.h"

namespace ravelin {

namespace {

int refuse() {
  std::fputs(
      "ravelin: the service options are for Windows; here systemd starts ravelin "
      "(systemctl enable --now ravelin, or ravelin@NAME for one instance per device)\n",
      stderr);
  return 1;
}

}  // namespace

std::string service_help() { return ""; }

int install_service(const std::string&, const std::string&) { return refuse(); }

int remove_service(const std::string&) { return refuse(); }

int run_service(const std::string&, const std::function<int(const ServiceRun&)>&,
                const std::function<void()>&) {
  return refuse();
}

}  // namespace ravelin

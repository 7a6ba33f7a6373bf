#pragma once
// ravelin as a system service: registering and removing one, and running under the service
// manager. Windows only (service_win32.cpp); on Linux the packages' systemd units do this
// (service_posix.cpp refuses with a pointer to them).

#include <functional>
#include <string>

namespace ravelin {

// The name a service gets without --name.
inline constexpr const char* kDefaultServiceName = "ravelin";

// What is wrong with a service name ("" when nothing): 1 to 64 letters, digits, '-', '_' or
// '.', which the service manager, the registry and a command line all take as they are.
std::string service_name_problem(const std::string& name);

// The lines --help adds for the service options ("" where there are none).
std::string service_help();

// Registers the service `name`: this program, started automatically with the machine in the
// folder `dir` (absolute), restarted by the service manager after a failure, its messages in
// the system's event log under the source "ravelin". Prints what it did on standard output;
// returns the exit status (0 done, 1 failed, with the reason on standard error).
int install_service(const std::string& name, const std::string& dir);

// Stops the service `name` if it runs and removes it. The exit status as above.
int remove_service(const std::string& name);

// What the program under the service manager is given.
struct ServiceRun {
  // Call once start-up is done and the program serves: the service manager sees it running.
  std::function<void()> running;
  // Ends the process with `code` after telling the service manager (a start failure when not
  // 0) and letting the last messages reach the log. Never returns.
  std::function<void(int code)> end;
};

// Runs `body` as the service `name` (started with --service): standard error goes, line by
// line, to the event log and to ravelin.log in the working directory; a stop or shutdown
// request calls `stop` (from another thread), which must make `body` return soon. Ends the
// process with body's exit code. Returns only when the program was not started by the service
// manager: then the reason is on standard error and the status is 1.
int run_service(const std::string& name, const std::function<int(const ServiceRun&)>& body,
                const std::function<void()>& stop);

}  // namespace ravelin

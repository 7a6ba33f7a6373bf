#pragma once
// Running the real parts in tests: the device simulator on a pseudo-terminal, the ravelin
// program in a working directory of its own, and what the simulator saw.
//
//   ravelin::test::DevSim sim({"--start", "2048"});   // started; sim.device() is its tty
//   ravelin::test::RavelinRun app(sim, "BAUD|9600\r\n"); // config.ini + web/ + ravelin, offscreen
//   ravelin::test::wait_until([&] { return sim.recorded() == "Q=4000H=4000"; });
//
// Both stop (SIGTERM, then SIGKILL) when the objects go out of scope. Readiness is learnt from
// the simulator's printed path, never from a sleep. Paths come from the build (CMake).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ravelin::test {

using namespace std::chrono_literals;

std::string devsim_path();
// The program the tests start: build/<preset>/sq_web/ravelin, or RAVELIN_TEST_PROGRAM when set
// (for example ravelin.exe of a win64 build).
std::string program_path();
// Words put before the program when it is started, from RAVELIN_TEST_LAUNCHER (split at blanks;
// for example "<source>/scripts/no-console /usr/lib/wine/wine64"). Empty when unset.
std::vector<std::string> program_launcher();
// True when the program is a Windows one (it ends in ".exe" and runs under Wine).
bool program_is_windows();
// The name the program must open for a simulator device: the path itself, or for a Windows
// program the same file through Wine's drive Z: (Z:\dev\pts\3).
std::string device_for_program(const std::string& device);
std::string source_dir();
// Where tests leave files for people to look at (screenshots); created on demand.
std::string output_dir();

// Polls `done` every 5 ms until it holds or `timeout` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20000ms);

// A free TCP port on 127.0.0.1 (bound and released; fine for tests).
long free_tcp_port();

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The device simulator as a child process, recording into its own temporary directory.
class DevSim {
 public:
  // `args` are devsim options (see devsim --help); --record, --log and --path-file are added.
  explicit DevSim(std::vector<std::string> args = {});
  ~DevSim();
  DevSim(const DevSim&) = delete;
  DevSim& operator=(const DevSim&) = delete;

  // The name a program opens (and RavelinRun writes as DEVICE): its --link, or, without one, a
  // link of its own in its temporary directory.
  const std::string& device() const { return link_; }
  const std::string& link() const { return link_; }
  const std::string& pts() const { return pts_; }  // the pseudo-terminal itself, /dev/pts/N
  std::string recorded() const;                    // every byte received so far
  std::string events() const;  // its --log: open, close, settings ..., cmd ..., hangup
  bool running();
  // Waits for the simulator to end by itself (after a hang-up).
  bool wait_exit(std::chrono::milliseconds timeout = 20000ms);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string pts_;
  std::string link_;
};

// How a program run looks from outside.
struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit by itself (signal, or killed at the time-out)
  bool timed_out = false;
  std::chrono::milliseconds took{0};
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] a path) in `dir` until it ends, killing it after `timeout`. `env` changes
// the environment: "NAME=value" sets, "NAME" removes.
ProgramResult run_to_end(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = 10000ms);

// `argv` run through scripts/no-console: every /dev/ttyS* is /dev/null for it.
std::vector<std::string> without_console(std::vector<std::string> argv);

// What RavelinRun starts: the program (default: the build's) with `args`, and environment
// changes as run_to_end takes them, applied after QT_QPA_PLATFORM=offscreen.
struct RunOptions {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // When given, its standard output (a pipe the test holds); standard error still goes to
  // output().
  int stdout_fd = -1;
  // When given, config.ini holds exactly this text instead of DEVICE, WEBPORT and `extra_ini`
  // (WEBPORT read from it); it may name no device but the simulator's, and the program then
  // runs inside no-console, since a file that names none means COM1.
  std::optional<std::string> exact_ini;
};

// ravelin started in a fresh working directory with QT_QPA_PLATFORM=offscreen, through the
// launcher when one is set. config.ini gets DEVICE (the simulator's device(), as the program names
// it) and WEBPORT (a free port, unless `extra_ini` names one), then
// `extra_ini` (lines ended by CR LF); web/ of the source tree is copied when present.
class RavelinRun {
 public:
  RavelinRun(const DevSim& sim, const std::string& extra_ini = "", const RunOptions& options = {});
  ~RavelinRun();
  RavelinRun(const RavelinRun&) = delete;
  RavelinRun& operator=(const RavelinRun&) = delete;

  long webport() const { return webport_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  bool running();
  std::string output() const;  // its stdout and stderr
  // Its exit status once it has ended by itself within `timeout`; nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Ends it (SIGTERM, SIGKILL after `grace`); its exit status as waitpid gives it.
  int stop(std::chrono::milliseconds grace = 2000ms);

 private:
  TempDir dir_;
  long webport_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace ravelin::test

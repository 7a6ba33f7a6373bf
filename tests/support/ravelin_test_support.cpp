/*
 * Starts the device simulator and the program under test as child processes with posix_spawn, each
 * inside a TempDir that its object owns, and stops them with SIGTERM and then SIGKILL when the
 * object is destroyed. A DevSim is built first: its constructor blocks until devsim prints a
 * /dev/pts path on a pipe. A RavelinRun then writes that device's name (through Wine's Z: drive
 * for an .exe) and a free TCP port into config.ini. Children are reaped by polling waitpid with
 * WNOHANG through wait_until; a reaped pid becomes -1, so later calls never wait on it again.
 * run_to_end runs a command to its end with stdout and stderr captured in files.
 */
#include "tests/support/ravelin_test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment: passed unchanged to devsim, and copied as the base that
// changed_environment edits.
extern char** environ;

namespace ravelin::test {

namespace fs = std::filesystem;

namespace {

// Thrown, not aborted: the objects made so far end on the way out (their processes stopped,
// their folders removed), and a test or bench reports the reason.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  throw std::runtime_error("test support: " + what);
}

// A file that cannot be opened yields an empty string, so a missing record or log reads as
// "nothing yet".
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointers point into the strings of `args`, so `args` must outlive the result and stay
// unchanged while it is in use; the trailing nullptr ends the list as posix_spawn's argv and envp
// need.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// SIGTERM, then SIGKILL when it has not ended within `grace`; the wait status.
int terminate(pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  // A pid of -1 (never started, or already reaped) is not signalled and gives status 0.
  if (pid <= 0) return status;
  // A child that has already ended is only reaped, so it never receives a signal.
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  kill(pid, SIGTERM);
  // wait_until polls every 5 ms for up to `grace`.
  if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, grace)) return status;
  kill(pid, SIGKILL);
  // Blocks: after SIGKILL the child ends, and reaping it leaves no zombie.
  waitpid(pid, &status, 0);
  return status;
}

// Reaps the child once it has ended, hands back its status and sets the caller's pid to -1 through
// the reference, so the next call returns false without calling waitpid on a pid already reaped.
bool alive(pid_t& pid, int* status_out = nullptr) {
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    if (status_out) *status_out = status;
    pid = -1;
    return false;
  }
  return true;
}

}  // namespace

std::string devsim_path() { return RAVELIN_DEVSIM_PATH; }

std::string program_path() {
  const char* p = std::getenv("RAVELIN_TEST_PROGRAM");
  // An empty RAVELIN_TEST_PROGRAM counts as unset.
  return p && *p ? p : RAVELIN_PROGRAM_PATH;
}

std::vector<std::string> program_launcher() {
  std::vector<std::string> words;
  // Unset gives no words; the split is at whitespace with no quoting, so a launcher path with a
  // blank in it cannot be given.
  std::istringstream in(std::getenv("RAVELIN_TEST_LAUNCHER") ? std::getenv("RAVELIN_TEST_LAUNCHER")
                                                             : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool program_is_windows() {
  const std::string p = program_path();
  // "ravelin.exe" is a Windows program, while a bare ".exe" (size 4) is not.
  return p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0;
}

std::string device_for_program(const std::string& device) {
  if (!program_is_windows()) return device;
  // For example "/tmp/ravelin-test-ab12/device" becomes "Z:\tmp\ravelin-test-ab12\device".
  std::string name = "Z:" + device;
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}
std::string source_dir() { return RAVELIN_SOURCE_DIR; }
std::string output_dir() {
  // Called on each use, so the directory exists even after someone has removed it.
  fs::create_directories(RAVELIN_TEST_OUTPUT_DIR);
  return RAVELIN_TEST_OUTPUT_DIR;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // One more check after the deadline: a condition that became true during the last sleep still
    // counts, and `done` runs at least once even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(5ms);
  }
}

long free_tcp_port() {
  // The zeroed sin_port (port 0) lets the kernel pick the port that getsockname then reports.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("no free TCP port");
  long port = ntohs(a.sin_port);
  // Closing releases the port, so another process may take it before the program binds it.
  close(fd);
  return port;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ravelin-test-XXXXXX").string();
  // mkdtemp writes the generated name into the buffer in place, which is why tmpl.data() is
  // passed.
  if (!mkdtemp(tmpl.data())) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

DevSim::DevSim(std::vector<std::string> args) {
  const std::string dir = dir_.path();
  std::vector<std::string> argv{devsim_path(), "--record",           dir + "/record",
                                "--log",       dir + "/events",      "--path-file",
                                dir + "/path", "--exit-with-parent", "1"};
  // Looks at option/value pairs, so the last --link given is the one used.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--link") link_ = args[i + 1];
  // Programs always open a name of this test's own. Pseudo-terminal numbers are reused at once,
  // so a program that lost its simulator and retries a bare /dev/pts/N would take over the
  // simulator of a test running beside it.
  if (link_.empty()) {
    link_ = dir + "/device";
    args.insert(args.end(), {"--link", link_});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  // Both ends are close-on-exec; the dup2 action gives devsim a plain stdout without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // Its stderr goes to a file, so that it never holds the test runner's output pipe.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (dir + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto cargs = c_args(argv);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so that read returns 0 once devsim ends; without this, "ended
  // before printing" could never be seen.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    fail("cannot start " + argv[0]);
  }
  // The destructor does not run for an object whose constructor failed: the simulator is
  // stopped here, with what it said.
  auto give_up = [&](const std::string& what) {
    close(out[0]);
    terminate(pid_, 2000ms);
    // Read after terminate so that the whole stderr of the stopped simulator is in the message.
    std::string said = slurp(dir + "/stderr");
    while (!said.empty() && said.back() == '\n') said.pop_back();
    fail(what + (said.empty() ? "" : " (" + said + ")"));
  };
  // Ready when it has printed its device path.
  std::string line;
  // One deadline for all reads: a simulator that prints slowly in pieces still has 10 s in total.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // poll is given the milliseconds left; a poll timeout (0) or error (-1) both give up.
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
      give_up("devsim did not start within 10 s");
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) give_up("devsim ended before printing its device");
    line.append(buf, size_t(n));
  }
  close(out[0]);
  // Only the first line counts; any bytes read after its newline are dropped.
  pts_ = line.substr(0, line.find('\n'));
  // rfind at position 0 is a prefix test.
  if (pts_.rfind("/dev/pts/", 0) != 0) give_up("devsim printed " + pts_);
}

// Nothing happens if wait_exit or running has already reaped it (pid_ is then -1).
DevSim::~DevSim() { terminate(pid_, 2000ms); }

std::string DevSim::recorded() const { return slurp(dir_.path() + "/record"); }
std::string DevSim::events() const { return slurp(dir_.path() + "/events"); }
// Reaps the simulator once it has ended.
bool DevSim::running() { return alive(pid_); }
bool DevSim::wait_exit(std::chrono::milliseconds timeout) {
  return wait_until([&] { return !alive(pid_); }, timeout);
}

namespace {

// The environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
  // For example, changes {"A=1", "B"} remove every "A=" and "B=" entry and then add "A=1"; a later
  // change to the same name replaces an earlier one.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& c : changes) {
    const std::string name = c.substr(0, c.find('='));
    // Matching on name + "=" keeps a change to PATH from removing PATHX.
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

}  // namespace

std::vector<std::string> without_console(std::vector<std::string> argv) {
  argv.insert(argv.begin(), source_dir() + "/scripts/no-console");
  return argv;
}

ProgramResult run_to_end(const std::vector<std::string>& argv_in, const std::string& dir,
                         const std::vector<std::string>& env_changes,
                         std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = changed_environment(env_changes);
  // The capture directory is removed when run_to_end returns, after both files have been read, and
  // also when fail throws.
  TempDir capture;
  const std::string out = capture.path() + "/out", err = capture.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Standard input is /dev/null, so the program can never wait on the test's terminal.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  auto cargs = c_args(argv);
  auto cenv = c_args(env);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start " + argv[0]);
  ProgramResult r;
  int status = 0;
  // `status` is only filled when the child is reaped within the timeout.
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  if (!ended) {
    r.timed_out = true;
    // After a time-out, exit_code stays -1 even if the program exited by itself on SIGTERM.
    status = terminate(pid, 2000ms);
  }
  // A program ended by a signal also keeps exit_code -1.
  if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

RavelinRun::RavelinRun(const DevSim& sim, const std::string& extra_ini, const RunOptions& options) {
  // Never let a test name another device: this machine's own serial ports are not ours.
  if (extra_ini.find("DEVICE") != std::string::npos) fail("tests must use the simulator");
  const std::string dir = dir_.path();
  const std::string& ini_text = options.exact_ini ? *options.exact_ini : extra_ini;
  // The free port is the default; the last WEBPORT| in the text overrides it, matching the rule
  // that later lines win. For example, "WEBPORT|8080\r\n" gives 8080, because atol stops at the
  // CR.
  webport_ = free_tcp_port();
  if (auto at = ini_text.rfind("WEBPORT|"); at != std::string::npos)
    webport_ = std::atol(ini_text.c_str() + at + 8);
  if (options.exact_ini) {
    const std::string named = "DEVICE|" + device_for_program(sim.device());
    // Each DEVICE| entry must start with the simulator's name as the program sees it.
    for (size_t at = ini_text.find("DEVICE|"); at != std::string::npos;
         at = ini_text.find("DEVICE|", at + 1))
      if (ini_text.compare(at, named.size(), named) != 0) fail("tests must use the simulator");
    // The temporary stream is flushed and closed at the end of the statement, before the program
    // starts.
    std::ofstream(dir + "/config.ini", std::ios::binary) << ini_text;
  } else {
    // Later lines of a name replace earlier ones, so extra_ini may override WEBPORT.
    std::ofstream ini(dir + "/config.ini", std::ios::binary);
    ini << "DEVICE|" << device_for_program(sim.device()) << "\r\nWEBPORT|" << webport_ << "\r\n"
        << extra_ini;
  }
  const fs::path web = fs::path(source_dir()) / "web";
  if (fs::is_directory(web)) fs::copy(web, dir + "/web", fs::copy_options::recursive);

  // Offscreen comes first so that options.env can replace or remove it, since changes are applied
  // in order.
  std::vector<std::string> changes{"QT_QPA_PLATFORM=offscreen"};
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env = changed_environment(changes);
  const std::string program = options.program.empty() ? program_path() : options.program;
  // Wine maps COM1 to the console port: a Windows program only ever runs where that port is
  // /dev/null, through scripts/no-console or a build's wine-run, which uses it.
  std::vector<std::string> argv = program_launcher();
  // Tested on `program`, not with program_is_windows, because options.program may differ from
  // program_path().
  if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0) {
    bool guarded = false;
    for (const auto& w : argv)
      guarded |=
          w.find("no-console") != std::string::npos || w.find("wine-run") != std::string::npos;
    if (!guarded) fail("a Windows program runs through scripts/no-console only");
  }
  argv.push_back(program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Without a launcher, an exact ini is always run through no-console.
  if (options.exact_ini && program_launcher().empty()) argv = without_console(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (dir + "/output.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order matters: stdout is opened on output.txt, stderr is made a copy of it, and only then
  // may stdout_fd replace stdout, so stderr stays in output.txt.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  if (options.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, options.stdout_fd, STDOUT_FILENO);
  auto cargs = c_args(argv);
  auto cenv = c_args(env);
  // posix_spawn writes the child's pid into pid_, which running, wait_exit and stop then use.
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start " + argv[0]);
}

RavelinRun::~RavelinRun() { stop(); }

// Saves the exit status in status_ when the child is reaped, for wait_exit and stop.
bool RavelinRun::running() { return alive(pid_, &status_); }

std::string RavelinRun::output() const { return slurp(dir_.path() + "/output.txt"); }

std::optional<int> RavelinRun::wait_exit(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return !running(); }, timeout)) return std::nullopt;
  // A child ended by a signal gives -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int RavelinRun::stop(std::chrono::milliseconds grace) {
  // Once the child has been reaped (by running, wait_exit or an earlier stop), pid_ is -1 and the
  // saved status is returned again, so calling stop twice is harmless.
  if (pid_ > 0) {
    status_ = terminate(pid_, grace);
    pid_ = -1;
  }
  return status_;
}

}  // namespace ravelin::test

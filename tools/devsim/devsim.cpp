// devsim: plays the device on a pseudo-terminal so that ravelin, its tests and the demo have
// something to talk to. See --help.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Printed whole by --help; it describes the command forms that respond accepts and the options
// main parses.
const char kHelp[] =
    "usage: devsim [options]\n"
    "Creates a pseudo-terminal, prints its device path as the first line on stdout and plays\n"
    "the device on it. Commands arrive without terminators and end with a pause on the line.\n"
    "  S=????       answered S=<four digits>, the reading (0..4095)\n"
    "  Q=<digits>   sets the set value; answered with the command itself\n"
    "  H=<digits>   sets the H value; answered with the command itself\n"
    "  anything else is answered \"?\"\n"
    "The reading moves towards the set value at --rate units per second.\n"
    "\n"
    "options:\n"
    "  --path-file F      also write the device path to F\n"
    "  --link L           make L a symbolic link to the device (replacing what is there), as\n"
    "                     udev does for a serial adapter; removed again when devsim ends, so a\n"
    "                     new devsim with the same --link is the device coming back\n"
    "  --baud N           line speed the port must be set to; output is paced at N bit/s,\n"
    "                     11 bits per character (default 9600; 0: no pacing, any speed)\n"
    "  --delay MS         wait MS before each answer (default 0)\n"
    "  --start N          reading at start (default 0)\n"
    "  --set N            set value at start (default: the start reading)\n"
    "  --rate N           units per second the reading moves (default 1500)\n"
    "  --fault KIND       silent | garbage | partial | split | pieces | long\n"
    "                     (no answer; random bytes; first half only; answer in two halves with\n"
    "                     a gap; answer in pieces of --piece-size characters with a gap before\n"
    "                     each but the first; answer followed by 2500 more characters)\n"
    "  --split-gap MS     gap of a split answer and between pieces (default 15)\n"
    "  --piece-size N     characters in each piece (default 2)\n"
    "  --stray TEXT       send TEXT --stray-after MS after each complete answer, as a device\n"
    "  --stray-after MS   that adds a byte would (default 5)\n"
    "  --unsolicited TEXT send TEXT on its own every --every MS while the port is open\n"
    "  --every MS         (default 1000)\n"
    "  --hangup-after N   hang up (close the line and exit) after answering N commands\n"
    "  --hangup-at MS     hang up MS milliseconds after start\n"
    "  --record F         append every received byte to F\n"
    "  --log F            write events to F, one a line: open, close, settings ..., cmd ...,\n"
    "                     answered ... (the answer is out), said ... (unsolicited text),\n"
    "                     hangup\n"
    "  --exit-with-parent 1  end when the process that started it has gone (for tests)\n"
    "  --name NAME        the process name the system shows (/proc/PID/comm): another device\n"
    "                     for a program that tells pseudo-terminals apart by their holder\n"
    "  --boot MS          ignore every command that arrives within MS of the start, as a\n"
    "                     device that is still starting up (no answer, no effect)\n"
    "  --line-end TEXT    send TEXT after every answer; \\r, \\n and \\0 stand for CR, LF, NUL\n"
    "The line must run at --baud with two stop bits and no RTS/CTS or XON/XOFF handshake;\n"
    "otherwise the device answers garbage, as a real one would on a misconfigured line. (A\n"
    "pseudo-terminal always reports 8 data bits without parity, so those are not checked.)\n";

// Negative set, hangup_after and hangup_at_ms mean "not given"; an empty string turns its option
// off, and an empty fault means normal answers.
struct Options {
  std::string path_file, link, record, log, fault, unsolicited, stray, line_end;
  long boot_ms = 0, baud = 9600, delay_ms = 0, start = 0, set = -1, rate = 1500, split_gap_ms = 15;
  long piece_size = 2, stray_after_ms = 5;
  long every_ms = 1000, hangup_after = -1, hangup_at_ms = -1, exit_with_parent = 0;
};

// Set by the SIGINT and SIGTERM handler; the main loop and send both check it, so even a long
// paced answer stops early.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// g_log null and g_record -1 mean no log or record was requested; event then does nothing.
FILE* g_log = nullptr;
int g_record = -1;

void event(const std::string& line) {
  if (!g_log) return;
  fprintf(g_log, "%s\n", line.c_str());
  // Flushed after each line, so a test reading the log sees events as they happen.
  fflush(g_log);
}

bool parse_long(const char* s, long& out) {
  char* end = nullptr;
  errno = 0;
  // The whole string must be a base-10 number: "", "12x" and values out of range (ERANGE) are
  // rejected, and `out` is left unchanged.
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end) return false;
  out = v;
  return true;
}

// Line speed of the port as the pseudo-terminal keeps it.
struct Termios2 {
  // Laid out like the kernel's struct termios2, which the TCGETS2 ioctl fills; unlike termios, it
  // carries the real output rate in c_ospeed for rates that have no B constant.
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

struct LineState {
  long speed = 0;
  bool two_stop = false, rtscts = false, xonxoff = false;
  // For example "speed=9600 stopbits=2 rtscts=0 xonxoff=0".
  std::string text() const {
    return "speed=" + std::to_string(speed) + " stopbits=" + (two_stop ? "2" : "1") +
           " rtscts=" + (rtscts ? "1" : "0") + " xonxoff=" + (xonxoff ? "1" : "0");
  }
};

// Turns a B constant into bits per second. An unknown code gives -1, which never equals a positive
// --baud, so such a line is wrong.
long rate_of(speed_t code) {
  static const std::pair<speed_t, long> table[] = {
      {B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},
      {B134, 134},       {B150, 150},       {B200, 200},       {B300, 300},
      {B600, 600},       {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
      {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
      {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};
  for (auto& [c, r] : table)
    if (c == code) return r;
  return -1;
}

LineState read_line_state(int master) {
  LineState s;
  Termios2 t2;
  // If the ioctl fails, the default state (speed 0, one stop bit) is returned, so the line counts
  // as wrong and every answer is garbage.
  if (ioctl(master, _IOR('T', 0x2A, Termios2), &t2) != 0) return s;
  // The BOTHER code: the rate is not encoded in c_cflag but held in c_ospeed.
  constexpr tcflag_t kBother = 0010000;
  s.speed = (t2.c_cflag & CBAUD) == kBother ? long(t2.c_ospeed) : rate_of(t2.c_cflag & CBAUD);
  s.two_stop = t2.c_cflag & CSTOPB;
  s.rtscts = t2.c_cflag & CRTSCTS;
  // Either IXON or IXOFF alone counts as XON/XOFF.
  s.xonxoff = t2.c_iflag & (IXON | IXOFF);
  return s;
}

// Holds the simulated reading and set value and answers one command at a time; it keeps a
// reference to the Options, which must outlive it.
class Device {
 public:
  Device(const Options& o, int master) : o_(o), master_(master) {
    // For example, --start 5000 without --set gives a set value of 4095 and a reading of 4095.
    set_ = std::clamp(o.set >= 0 ? o.set : o.start, 0L, 4095L);
    reading_ = static_cast<double>(std::clamp(o.start, 0L, 4095L));
    moved_at_ = Clock::now();
    started_ = moved_at_;
    for (size_t i = 0; i < o.line_end.size(); ++i) {
      char c = o.line_end[i];
      // "\r\n" in the option becomes CR LF; an unknown escape such as "\t" gives the letter
      // itself, and a trailing lone backslash is kept.
      if (c == '\\' && i + 1 < o.line_end.size()) {
        const char e = o.line_end[++i];
        c = e == 'r' ? '\r' : e == 'n' ? '\n' : e == '0' ? '\0' : e;
      }
      line_end_ += c;
    }
  }

  // Writes `text`, one character per character time when pacing.
  void send(const std::string& text) {
    const auto t0 = Clock::now();
    // 11 bits per character (start, 8 data, 2 stop): at 9600 baud, each character takes 11/9600 s,
    // about 1.15 ms.
    const double char_s = o_.baud > 0 ? 11.0 / static_cast<double>(o_.baud) : 0;
    for (size_t i = 0; i < text.size() && !g_stop; ++i) {
      if (char_s > 0)
        std::this_thread::sleep_until(
            t0 + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(char_s * static_cast<double>(i))));
      // Retried only on EINTR; any other write error drops that character.
      while (write(master_, &text[i], 1) < 0 && errno == EINTR) {
      }
    }
  }

  void answer(const std::string& cmd) {
    // Counted before the boot check, so --hangup-after also counts commands ignored during boot.
    ++commands_;
    if (Clock::now() - started_ < milliseconds(o_.boot_ms)) {
      event("ignored " + cmd);
      return;
    }
    event("cmd " + cmd);
    LineState line = read_line_state(master_);
    bool line_ok =
        line.two_stop && !line.rtscts && !line.xonxoff && (o_.baud <= 0 || line.speed == o_.baud);
    std::string now = line.text() + (line_ok ? " ok" : " wrong");
    // A settings line is logged only when it differs from the previous one.
    if (now != last_line_) event("settings " + now);
    last_line_ = now;

    // respond runs before any fault is applied, so a Q= still changes the set value when the
    // answer is silent or garbage, or the line is wrong.
    std::string reply = respond(cmd) + line_end_;
    if (o_.delay_ms > 0) std::this_thread::sleep_for(milliseconds(o_.delay_ms));
    if (!line_ok) {
      // Two bytes longer than the real reply, so a wrong line never yields an answer of the
      // expected length.
      send(garbage(reply.size() + 2));
    } else if (o_.fault == "silent") {
    } else if (o_.fault == "garbage") {
      send(garbage(reply.size()));
    } else if (o_.fault == "partial") {
      // Half rounded down: for example, "S=1234" sends "S=1".
      send(reply.substr(0, reply.size() / 2));
    } else if (o_.fault == "split") {
      send(reply.substr(0, reply.size() / 2));
      std::this_thread::sleep_for(milliseconds(o_.split_gap_ms));
      send(reply.substr(reply.size() / 2));
    } else if (o_.fault == "pieces") {
      // The piece size is at least 1. For example, "S=1234" with size 2 goes out as "S=", "12",
      // "34", with a gap before the second and third pieces.
      const size_t size = static_cast<size_t>(std::max(1L, o_.piece_size));
      for (size_t at = 0; at < reply.size() && !g_stop; at += size) {
        if (at > 0) std::this_thread::sleep_for(milliseconds(o_.split_gap_ms));
        send(reply.substr(at, size));
      }
    } else if (o_.fault == "long") {
      std::string more;
      while (more.size() < 2500) more += "0123456789";
      send(reply + more.substr(0, 2500));
    } else {
      send(reply);
    }
    // Sent after a silent or faulty answer too, but never on a wrong line.
    if (!o_.stray.empty() && line_ok) {
      std::this_thread::sleep_for(milliseconds(o_.stray_after_ms));
      send(o_.stray);
    }
    // Logged after sending, so "answered" means the bytes are out.
    event("answered " + cmd);
  }

  long commands() const { return commands_; }

 private:
  std::string respond(const std::string& cmd) {
    move_reading();
    if (cmd == "S=????") {
      char buf[8];
      // Rounded and zero-padded: for example, a reading of 42.6 gives "S=0043". The reading stays
      // within 0..4095, so the result fits in buf.
      snprintf(buf, sizeof buf, "S=%04ld", std::lround(reading_));
      return buf;
    }
    // Q or H followed by one or more digits. The echo is the command unchanged, even when the
    // value is clamped: "Q=5000" answers "Q=5000" and sets 4095. An H value is echoed but not
    // kept.
    if (cmd.size() > 2 && (cmd[0] == 'Q' || cmd[0] == 'H') && cmd[1] == '=' &&
        std::all_of(cmd.begin() + 2, cmd.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      long v = std::clamp(strtol(cmd.c_str() + 2, nullptr, 10), 0L, 4095L);
      if (cmd[0] == 'Q') set_ = v;
      return cmd;
    }
    return "?";
  }

  // Only respond calls this: the reading catches up with the time that has passed since the
  // previous command. For example, at rate 1500 with 0.5 s elapsed, a reading of 0 moves to 750
  // towards 2048. min and max keep it from passing the target.
  void move_reading() {
    auto now = Clock::now();
    double dt = std::chrono::duration<double>(now - moved_at_).count();
    moved_at_ = now;
    const double step = static_cast<double>(o_.rate) * dt;
    const double target = static_cast<double>(set_);
    if (reading_ < target)
      reading_ = std::min(target, reading_ + step);
    else
      reading_ = std::max(target, reading_ - step);
  }

  std::string garbage(size_t n) {
    // Bytes 0x80..0xff are never ASCII, so garbage can never form a valid answer; a request for 0
    // bytes still gives one.
    std::uniform_int_distribution<int> byte(0x80, 0xff);
    std::string g;
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) g += char(byte(rng_));
    return g;
  }

  const Options& o_;
  int master_;
  double reading_;
  long set_;
  Clock::time_point moved_at_;
  Clock::time_point started_;
  std::string line_end_;
  long commands_ = 0;
  std::string last_line_;
  // A fixed seed: the garbage is the same on every run.
  std::mt19937 rng_{12345};
};

int usage_error(const std::string& what) {
  fprintf(stderr, "devsim: %s (see --help)\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Every option is a pair; --help prints the help text only if no error has been reached before
  // it.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      return 0;
    }
    // A trailing option without a value is an error, whatever its name.
    if (i + 1 >= argc) return usage_error("unknown option or missing value: " + a);
    const char* v = argv[++i];
    long* num = nullptr;
    if (a == "--path-file")
      o.path_file = v;
    else if (a == "--link")
      o.link = v;
    else if (a == "--record")
      o.record = v;
    else if (a == "--log")
      o.log = v;
    else if (a == "--fault")
      o.fault = v;
    else if (a == "--line-end")
      o.line_end = v;
    else if (a == "--boot")
      num = &o.boot_ms;
    else if (a == "--stray")
      o.stray = v;
    else if (a == "--stray-after")
      num = &o.stray_after_ms;
    else if (a == "--piece-size")
      num = &o.piece_size;
    else if (a == "--unsolicited")
      o.unsolicited = v;
    else if (a == "--baud")
      num = &o.baud;
    else if (a == "--delay")
      num = &o.delay_ms;
    else if (a == "--start")
      num = &o.start;
    else if (a == "--set")
      num = &o.set;
    else if (a == "--rate")
      num = &o.rate;
    else if (a == "--split-gap")
      num = &o.split_gap_ms;
    else if (a == "--every")
      num = &o.every_ms;
    else if (a == "--hangup-after")
      num = &o.hangup_after;
    else if (a == "--hangup-at")
      num = &o.hangup_at_ms;
    else if (a == "--exit-with-parent")
      num = &o.exit_with_parent;
    else if (a == "--name")
      ::prctl(PR_SET_NAME, v, 0, 0, 0);
    else
      return usage_error("unknown option " + a);
    // Numbers are checked once the option is known, so an unknown option is reported as such and
    // not as a bad number.
    if (num && !parse_long(v, *num)) return usage_error("not a number: " + a + " " + v);
  }
  // The empty string stands for "no fault"; any other fault must be one of these six.
  static const char* kFaults[] = {"", "silent", "garbage", "partial", "split", "pieces", "long"};
  if (std::find_if(std::begin(kFaults), std::end(kFaults),
                   [&](const char* f) { return o.fault == f; }) == std::end(kFaults))
    return usage_error("unknown fault " + o.fault);

  // The flags are zero (no SA_RESTART), so a signal makes poll fail with EINTR, and the loop then
  // checks g_stop.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // O_NOCTTY keeps the pseudo-terminal from becoming devsim's controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("devsim: pseudo-terminal");
    return 1;
  }
  std::string path = ptsname(master);
  // Put the line into raw mode once, so that nothing is echoed back before the program sets
  // the port up itself.
  int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (slave >= 0) {
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
  }
  if (!o.record.empty()) {
    // Truncated once at start; later writes append.
    g_record = open(o.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (g_record < 0) return usage_error("cannot write " + o.record);
  }
  if (!o.log.empty()) {
    // The "e" mode (a glibc extension) opens the log close-on-exec.
    g_log = fopen(o.log.c_str(), "we");
    if (!g_log) return usage_error("cannot write " + o.log);
  }
  if (!o.link.empty()) {
    // Made beside the link and renamed over it, so the link never points nowhere in between.
    std::string tmp = o.link + ".tmp";
    // A stale .tmp from an earlier run would make symlink fail with EEXIST.
    unlink(tmp.c_str());
    if (symlink(path.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), o.link.c_str()) != 0)
      return usage_error("cannot make the link " + o.link);
  }
  // The path file comes last: once it is there, so is the link.
  if (!o.path_file.empty()) {
    std::string tmp = o.path_file + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return usage_error("cannot write " + o.path_file);
    fprintf(f, "%s\n", path.c_str());
    fclose(f);
    // The rename is atomic, so a reader never sees a partly written path.
    rename(tmp.c_str(), o.path_file.c_str());
  }
  // The first stdout line is what DevSim's constructor waits for; the flush matters because stdout
  // on a pipe is fully buffered.
  printf("%s\n", path.c_str());
  fflush(stdout);

  // If the parent ends, devsim is given a new parent and getppid changes, which ends the loop when
  // --exit-with-parent is set.
  const pid_t parent = getppid();
  Device device(o, master);
  const auto started = Clock::now();
  auto next_unsolicited = started + milliseconds(o.every_ms);
  const double char_ms = o.baud > 0 ? 11000.0 / static_cast<double>(o.baud) : 0;
  // A command ends after two character times of silence, and at least 2 ms: at 9600 baud, char_ms
  // ≈ 1.146, so ceil(2.29) = 3 ms; with baud 0 it is 2 ms.
  const int frame_gap_ms = std::max(2, int(std::ceil(2 * char_ms)));
  bool open_now = false;
  std::string frame;
  auto hangup_due = [&] {
    return (o.hangup_after >= 0 && device.commands() >= o.hangup_after) ||
           (o.hangup_at_ms >= 0 && Clock::now() - started >= milliseconds(o.hangup_at_ms));
  };

  while (!g_stop && !hangup_due()) {
    if (o.exit_with_parent && getppid() != parent) break;
    pollfd pfd{master, POLLIN, 0};
    // With no command pending, poll waits only 10 ms, so stop, hang-up and parent checks run
    // often.
    int wait = frame.empty() ? 10 : frame_gap_ms;
    int n = poll(&pfd, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (pfd.revents & POLLIN)) {
      char buf[4096];
      ssize_t got = read(master, buf, sizeof buf);
      if (got > 0) {
        if (!open_now) {
          open_now = true;
          event("open");
        }
        // A failed record write is ignored, so recording never stops the device.
        if (g_record >= 0) (void)!write(g_record, buf, size_t(got));
        frame.append(buf, size_t(got));
        // Back to poll, so that more bytes can join the frame before the quiet gap ends it.
        continue;
      }
    }
    // The master reports POLLHUP while no one has the pseudo-terminal open.
    bool hup = n > 0 && (pfd.revents & POLLHUP);
    if (!frame.empty()) {  // the line went quiet: one command is complete
      std::string cmd;
      cmd.swap(frame);
      // A command that ends in a hang-up is logged but not answered: no one is there to read the
      // answer.
      if (!hup)
        device.answer(cmd);
      else
        event("cmd " + cmd);
    }
    if (hup) {
      if (open_now) event("close");
      open_now = false;
      // poll returns at once while the hang-up lasts; the sleep keeps this wait from spinning.
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    // A quiet line with no hang-up means a program has opened the port, even before it writes
    // anything.
    if (!open_now) {
      open_now = true;
      event("open");
    }
    // Sent only while the port is open; the timer keeps running while the port is closed, so the
    // first text after a reopen may go out at once.
    if (!o.unsolicited.empty() && Clock::now() >= next_unsolicited) {
      device.send(o.unsolicited);
      event("said " + o.unsolicited);
      next_unsolicited = Clock::now() + milliseconds(o.every_ms);
    }
  }
  // Checked again so that a stop by signal or by the parent ending does not log "hangup".
  if (hangup_due()) {
    // Let the last answer reach the other side before the line goes dead.
    std::this_thread::sleep_for(milliseconds(100));
    event("hangup");
  }
  if (!o.link.empty()) {
    // Gone with the device, unless a newer devsim has taken the link over.
    char target[4096];
    // readlink does not NUL-terminate; only the n bytes it returns are compared.
    ssize_t n = readlink(o.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == path) unlink(o.link.c_str());
  }
  // Closing the master ends the line, so the program sees a hang-up.
  close(master);
  if (g_record >= 0) close(g_record);
  if (g_log) fclose(g_log);
  return 0;
}

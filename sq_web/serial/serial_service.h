#pragma once
// The serial-port service: the operations start-up and the serial link use on the device's port.
//
// Every operation takes the port number first (the port named COMn) and reports success as
// true/false; operations on a port that is not open fail. Implementations are safe to call from
// any thread; they serialise calls internally, so a call may wait for another thread's call on
// the same service to finish. Nothing throws.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ravelin {

// What a complete answer to the command about to be sent looks like, so that the read ends as
// soon as it is in instead of waiting for the line to go quiet.
struct AnswerEnd {
  std::size_t length = 0;  // bytes of a complete answer; 0 when unknown
  // True when the bytes received are the complete answer; empty: the gap rule alone.
  std::function<bool(std::string_view)> complete;
};

// How the last COM_READ ended.
struct ReadEnd {
  bool early = false;  // on a complete answer, before the line had been quiet for a gap
  // When the last byte arrived (as near as the backend can tell); none when no byte came.
  std::optional<std::chrono::steady_clock::time_point> last_byte_at;
  int gap_ms = 0;  // the quiet time that ends a read on this port
};

class SerialService {
 public:
  virtual ~SerialService();

  // Names the device file that COM_OPEN opens for `port` instead of the platform's default
  // (the settings key DEVICE). Takes effect at the next COM_OPEN.
  virtual void name_device(long port, std::string device) = 0;

  // Opens the port for reading and writing. Fails when it is already open, when `port` < 1, or
  // when the device cannot be opened.
  virtual bool COM_OPEN(long port) = 0;

  // Line parameters: speed in bit/s (any rate the system takes; <= 0 fails), parity letter
  // 'E', 'O' or 'N', 5 to 8 data bits, 1 or 2 stop bits. Also puts the line into raw mode.
  virtual bool COM_INIT(long port, long speed, char parity, int data_bits, int stop_bits) = 0;

  // Hardware (RTS/CTS) handshake on or off; `dtr` is accepted and ignored.
  virtual bool COM_HARD(long port, bool rts_cts, bool dtr) = 0;

  // Software (XON/XOFF) handshake on or off.
  virtual bool COM_SOFT(long port, bool xon_xoff) = 0;

  // How COM_READ waits. Mode 0: never waits. Mode 1: the time-out `timeout_ms` counts from the
  // moment the last COM_SEND had left the port; a read first takes what has arrived, and only the
  // first read after a send waits for a first byte, until the time-out has passed; once bytes
  // flow it reads on until the line has been quiet for a few character times (at least 20 ms).
  // Other modes fail.
  virtual bool COM_READMODE(long port, int mode, long timeout_ms) = 0;

  // Puts the bytes of `txt` on the line, unchanged, and waits until they have left the port;
  // gives up after `wait_ms`. True when every byte went out. An empty text sends nothing but
  // still starts the read time-out.
  virtual bool COM_SEND(long port, std::string_view txt, long wait_ms) = 0;

  // Up to `max_bytes` received bytes, waiting as the read mode says; bytes beyond stay for the
  // next read. No value when the port is not open or the device has gone (hang-up, I/O error):
  // the serial link takes no value on an open port as the device's loss, closes the port and
  // reopens it in the background, so a backend must not return no value for a mere time-out.
  virtual std::optional<std::string> COM_READ(long port, size_t max_bytes) = 0;

  // Closes the port.
  virtual bool COM_CLOSE(long port) = 0;

  // --- For the port health and the reopen. Each has a default that a backend may keep; the
  // --- serial link then still works, only less precisely. Callable from any thread.

  // Quiet time in milliseconds that ends a read once bytes flow (the settings key GAP), for
  // `port` from the next read on, kept across COM_CLOSE/COM_OPEN; <= 0 restores the backend's own
  // rule (a few character times, at least 20 ms). Default: ignored (the backend's own rule).
  virtual void set_read_gap(long port, long gap_ms);

  // The device that COM_OPEN opens for `port`, as a user would name it (the DEVICE setting or
  // the platform's default, for example "/dev/ttyS0"). Default: "".
  virtual std::string device_name(long port);

  // Text that names the file now behind the port's device name: it changes when a device comes
  // back behind the same name (a re-plugged adapter, a re-created link), and is "" when there is
  // no such file. The reopen tries a change at once instead of waiting for its back-off. Must not
  // open the device. Default: "" (the reopen keeps to its back-off).
  virtual std::string device_identity(long port);

  // True when the port is open but its device file no longer exists (a removed adapter): the
  // link then takes a silent port as lost. Default: false (cannot tell; only failing reads
  // count).
  virtual bool device_gone(long port);

  // True when the open port's line reports a hang-up (or the device behind it has gone), found
  // without reading or sending anything: the watch asks this a few times a second while no
  // exchange runs. Default: false (only exchanges find a hang-up).
  virtual bool line_hung_up(long port);

  // Waits up to `wait_ms` for received bytes on the open port without taking them; true when
  // some are there. The link uses it to wait for a late answer after a failed exchange, and to
  // watch the line for a gap after an answer that ended early.
  // Default: false at once (no wait; a late answer is then caught by the answer check only).
  virtual bool wait_input(long port, long wait_ms);

  // The complete answer the first read after the next COM_SEND may end on (see AnswerEnd); any
  // read takes it off again. Default: ignored (every read keeps to the gap rule).
  virtual void expect_answer(long port, AnswerEnd end);

  // How the port's last COM_READ ended. Default: nothing known (not early, no byte time).
  virtual ReadEnd last_read(long port);

  // Whether the driver keeps received bytes back to save interrupts, and whether the port asked
  // it not to: "on" (asked, and the driver took it), "refused" (offered, but the driver kept
  // its setting), "not offered" (no such setting: pseudo-terminals, most built-in ports),
  // "" when the port is not open. Default: "not offered".
  virtual std::string low_latency(long port);

  // Words that tell the device open on `port` from another one behind the same name ("usb
  // 0403:6001 serial A10K3X2Q", "pseudo-terminal of devsim, uid 1000"), learnt at COM_OPEN; ""
  // when the backend cannot tell or the port is not open. The reopen compares them to know
  // whether the device that came back is the one whose set value it holds. Default: "".
  virtual std::string device_description(long port);

  // A few words on why the last operation that failed did so ("device hung up", "No such file or
  // directory"); for messages only. Default: "".
  virtual std::string last_error(long port);
};

}  // namespace ravelin

#include <memory>

namespace ravelin {

// The platform's serial service (termios on POSIX): COMn is /dev/ttyS<n-1> unless name_device
// says otherwise.
std::unique_ptr<SerialService> make_system_serial_service();

// What COM_OPEN of the system service would open for `port`, given the settings key DEVICE
// (`device`, "" when it is not set), and what would stop it, found without opening anything.
struct DeviceProbe {
  std::string path;     // the device's name; "" when the port number names none
  std::string problem;  // "" when nothing is known to stand in the way, else a short reason
};
// Problems: the port names no device, the device does not exist or cannot be read and written
// by this process (asked only with `check_access`), it is not a character device, it is the
// system console. Any thread.
DeviceProbe probe_device(long port, const std::string& device, bool check_access = true);

// What can be told about low latency on the device `path` without opening it (for --check): a
// short text such as "not offered (a pseudo-terminal)". Any thread.
std::string low_latency_hint(const std::string& path);

// For a device path that a re-plug may give to another adapter (/dev/ttyUSB0): the name that
// stays with this adapter (/dev/serial/by-id/...); "" when there is none or `path` is one. Any
// thread.
std::string stable_name_hint(const std::string& path);

}  // namespace ravelin

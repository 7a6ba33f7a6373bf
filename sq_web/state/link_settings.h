#pragma once
// What start-up tells the serial link about the port it opened: the line settings a reopen gives
// again, and the link's own watch over the device (settings keys WATCH and RESEND).

namespace ravelin {

// The line settings start-up gave the port; a reopen gives them again.
struct LineSettings {
  long speed = 9600;
  char parity = 'E';
  int data_bits = 7;
  int stop_bits = 2;
  bool rts_cts = false;
  bool xon_xoff = false;
  int read_mode = 1;
  long timeout_ms = 50;
  // WATCH: the program's own status poll after this many milliseconds without an exchange, and
  // status frames served from a reading younger than that; 0: off.
  long watch_ms = 0;
  // RESEND: the last confirmed set value is sent again after a reopen.
  bool resend = false;
  // An exchange whose answer is known (a status query, a set value's echo) ends as soon as the
  // answer is complete; false keeps the quiet gap for every command (for comparisons).
  bool end_on_complete_answer = true;
};

// The smallest WATCH interval taken; smaller values are raised to it.
inline constexpr long kMinWatchMs = 100;

}  // namespace ravelin

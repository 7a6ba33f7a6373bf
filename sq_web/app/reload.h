#pragma once
// Reading config.ini again while the program runs (SIGHUP, systemctl reload).

#include <string>
#include <vector>

namespace ravelin {

struct ReloadOutcome {
  bool refused = false;                 // the file failed the check: nothing changed
  std::vector<std::string> applied;     // live keys whose value changed, now in force
  std::vector<std::string> next_start;  // other keys whose value changed: at the next start
  std::vector<std::string> lines;       // what was told (message log and standard error)
};

// Reads config.ini in the working directory of the start again. A file that `--check` judges
// fatal, or whose panel values (UNIT, SCALE, alarms, MODES) could not be used, is refused whole:
// the running settings stay, one line says why. Otherwise every key marked live in the table of
// settings keys whose value changed takes effect at once (the panel's units, scale, alarm limits
// and modes, WATCH, RESEND, REPEAT, and the MQTT client's settings, with which it connects
// again), and one line names them; one more line names the keys that changed but take effect only
// at the next start. Nothing changed: one line says so. Call from one thread at a time (the
// reload thread).
ReloadOutcome reload_settings();

}  // namespace ravelin

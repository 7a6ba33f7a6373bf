/*
 * Reads a key's text from the settings list, or a default when the file lacks it. settings_number
 * turns text into a long, and read_setting_number joins the two, moving a value into range only
 * for keys marked nearest.
 */
#include "sq_web/state/settings_keys.h"

#include <algorithm>
#include <cmath>

#include "sq_web/core/text.h"

namespace ravelin {

std::span<const SettingsKey> settings_keys() { return kSettingsKeys; }

std::string read_setting(const ASSOC& ini, const SettingsKey& key) {
  return ini.r(key.name, key.default_value);
}

std::string read_setting(const ASSOC& ini, const SettingsKey& key,
                         const std::string& default_value) {
  return ini.r(key.name, default_value);
}

long read_setting_number(const ASSOC& ini, const SettingsKey& key) {
  const long n = settings_number(read_setting(ini, key));
  return key.beyond == OutOfRange::nearest ? std::clamp(n, key.min, key.max) : n;
}

long settings_number(const std::string& text) {
  double v = std::trunc(text_to_number(text));
  // NaN fails this test and gives 0; anything at or below LONG_MIN gives LONG_MIN.
  if (!(v > static_cast<double>(LONG_MIN))) return v < 0 ? LONG_MIN : 0;
  // LONG_MAX as a double rounds up to 2^63, so >= also catches values the cast could not hold.
  if (v >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  return static_cast<long>(v);
}

}  // namespace ravelin

#include "sq_web/app/reload.h"

#include "sq_web/app/settings_check.h"
#include "sq_web/core/assoc.h"
#include "sq_web/core/text.h"
#include "sq_web/mqtt/mqtt_bridge.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

bool any_of(const std::vector<std::string>& names, std::initializer_list<std::string_view> keys) {
  for (const std::string& n : names)
    for (std::string_view k : keys)
      if (n == k) return true;
  return false;
}

}  // namespace

ReloadOutcome reload_settings() {
  Module& m = module();
  ReloadOutcome out;
  auto tell = [&](const std::string& line) {
    out.lines.push_back(line);
    m.report(line);
  };
  const std::string path = m.FILEPATH + "config.ini";

  // The same judgement as --check, without asking for the web port this process holds itself.
  const SettingsCheck check = check_settings(m.FILEPATH);
  std::vector<std::string> why;
  for (const std::string& line : SPLIT(check.report, "\n"))
    if (line.rfind("error: ", 0) == 0) why.push_back(line.substr(7));
  const SettingsFile file = read_settings_file(path);
  ASSOC ini;
  INI_TO_ASSOC(path, ini);
  const PanelSettings panel = panel_settings(ini, file.utf8);
  // A panel value that cannot be used would fall back to its default: refused rather than let a
  // typing error put the running unit, scale or alarm limits out of force.
  for (const std::string& p : panel.problems) why.push_back(p);
  if (check.fatal || !why.empty()) {
    out.refused = true;
    std::string text;
    for (const std::string& w : why) text += (text.empty() ? "" : "; ") + w;
    tell(path + " not reloaded, the running settings stay: " + text);
    return out;
  }

  for (const SettingsKey& k : kSettingsKeys) {
    const std::string before = read_setting(m.oINI, k);
    const std::string now = read_setting(ini, k);
    if (before == now) continue;
    (k.live ? out.applied : out.next_start).push_back(k.name);
    // Read where they are used (REPEAT by every status frame), and the next reload compares
    // with them.
    if (k.live) m.oINI.s(k.name, now);
  }

  if (any_of(out.applied, {"UNIT", "SCALE", "ALARMLO", "ALARMHI", "DEADBAND", "MODES"})) {
    m.panel.set(panel);
    m.device.set_scale(panel.scale);
  }
  // New limits, dead band or scale start the alarm afresh: the next reading tells where it is.
  if (any_of(out.applied, {"SCALE", "ALARMLO", "ALARMHI", "DEADBAND"}))
    m.alarm.configure(panel.alarm_lo, panel.alarm_hi, panel.deadband);
  if (any_of(out.applied, {"WATCH", "RESEND"}))
    change_watch(read_setting_number(ini, settings_key("WATCH")),
                 read_setting_number(ini, settings_key("RESEND")) > 0);

  if (any_of(out.applied, {"MQTTURL", "MQTTID", "MQTTUSER", "MQTTPASS", "MQTTCA", "MQTTSET"}))
    restart_mqtt(m);
  else if (any_of(out.applied, {"UNIT", "SCALE", "WATCH"}) && m.mqtt_bridge)
    m.mqtt_bridge->entities_changed();

  if (out.applied.empty() && out.next_start.empty()) {
    tell(path + " reloaded: nothing changed");
    return out;
  }
  if (!out.applied.empty()) tell(path + " reloaded: " + joined(out.applied) + " now in force");
  if (!out.next_start.empty())
    tell(path + ": " + joined(out.next_start) +
         (out.next_start.size() == 1 ? " changed and takes" : " changed and take") +
         " effect only at a restart");
  return out;
}

}  // namespace ravelin

#pragma once
// Every key ravelin reads from config.ini: its default, how its value is read, and the range the
// program takes. Start-up, the remote control, MQTT, `--check` and `--help` all read a key through
// this table, so each default and each limit is written once. `--check` calls any other name
// unknown, so a new key belongs here.
//
// The settings list finds a key by the first name that *begins with* it: a new key must not
// begin with an existing key's name, and no existing key may begin with it (the SettingsKeys test
// holds the table to that).

#include <climits>
#include <span>
#include <string>
#include <string_view>

#include "sq_web/core/assoc.h"

namespace ravelin {

// The longest inter-character gap a read waits for, whether GAP sets it or the line speed gives
// it.
inline constexpr long kMaxReadGapMs = 10000;

// What a start does with a number key's value outside [min, max].
enum class OutOfRange {
  kept,     // used as it stands; --check may warn
  nearest,  // the nearer end of the range is used
  refused,  // the start stops (--check reports an error)
};

struct SettingsKey {
  const char* name;
  const char* default_value;  // as the program passes it on; "" for "not set"
  const char* meaning;        // one line for --check and --help
  bool number = false;        // the value is read with the text-to-number rule (settings_number)
  bool secret = false;        // --check shows only whether it is set
  long min = LONG_MIN;        // the range the program takes ...
  long max = LONG_MAX;
  OutOfRange beyond = OutOfRange::kept;  // ... and what it does with a value outside it
  bool live = false;  // a reload (SIGHUP) puts a new value in force; otherwise at the next start
};

inline constexpr SettingsKey kSettingsKeys[] = {
    {.name = "COM", .default_value = "1", .meaning = "serial port number", .number = true},
    {.name = "BAUD",
     .default_value = "9600",
     .meaning = "line speed",
     .number = true,
     .min = 1,
     .beyond = OutOfRange::refused},
    {.name = "WEBPORT",
     .default_value = "80",
     .meaning = "TCP port of the web server",
     .number = true,
     .min = 1,
     .max = 65535,
     .beyond = OutOfRange::refused},
    // Published in the README: a start without one in config.ini writes a random one there.
    {.name = "WEBPASS",
     .default_value = "Hr8wQz2nVt5yMc4p",
     .meaning = "secret first path segment of the web pages",
     .secret = true},
    {.name = "POS",
     .default_value = "1,1",
     .meaning = "window position x,y from the lower-left corner of the screen"},
    {.name = "TIMEOUT",
     .default_value = "50",
     .meaning = "milliseconds to wait for the device's first answer byte",
     .number = true,
     .min = 0,
     .beyond = OutOfRange::nearest},
    // Q and H go to the device as text; min and max are what the device takes (--check warns).
    {.name = "Q",
     .default_value = "4000",
     .meaning = "set value sent at start as Q=<value>",
     .min = 0,
     .max = 9999},
    {.name = "H",
     .default_value = "4000",
     .meaning = "H value sent at start as H=<value>",
     .min = 0,
     .max = 9999},
    {.name = "REPEAT",
     .default_value = "1000",
     .meaning = "reload interval of the status frame in milliseconds",
     .live = true},
    {.name = "DEVICE",
     .default_value = "",
     .meaning = "device file of the serial port (default: the port's own)"},
    {.name = "JOURNAL",
     .default_value = "",
     .meaning = "CSV file the exchange journal is appended to (default: none)"},
    // Not above 0 (or not set): the serial backend's own rule.
    {.name = "GAP",
     .default_value = "",
     .meaning =
         "milliseconds of quiet that end an answer (default: three character times, at least 20)",
     .number = true,
     .max = kMaxReadGapMs,
     .beyond = OutOfRange::nearest},
    {.name = "WEBBIND",
     .default_value = "",
     .meaning = "address the web server listens on (default: all addresses)"},
    // HTTPS: both files set, the web server speaks TLS only. WEBKEY is secret material, but its
    // value is a path: --check shows it.
    {.name = "WEBCERT",
     .default_value = "",
     .meaning = "PEM file of the web server's certificate (with its chain); with WEBKEY: HTTPS "
                "only (default: plain HTTP)"},
    {.name = "WEBKEY", .default_value = "", .meaning = "PEM file of the private key of WEBCERT"},
    {.name = "WEBPROXY",
     .default_value = "",
     .meaning = "addresses of trusted reverse proxies, separated by commas: their "
                "X-Forwarded-For names the client (default: none)"},
    {.name = "UNIT",
     .default_value = "%",
     .meaning = "unit of the process value the panel shows",
     .live = true},
    {.name = "SCALE",
     .default_value = "",
     .meaning = "process values at raw 0 and raw 4095 as low,high (default: % of 4096)",
     .live = true},
    {.name = "ALARMLO",
     .default_value = "",
     .meaning = "low alarm limit in process units (default: none)",
     .live = true},
    {.name = "ALARMHI",
     .default_value = "",
     .meaning = "high alarm limit in process units (default: none)",
     .live = true},
    {.name = "DEADBAND",
     .default_value = "",
     .meaning = "how far back inside a limit a reading must come to clear its alarm (default: 1 % "
                "of the scale)",
     .live = true},
    {.name = "MODES",
     .default_value = "",
     .meaning = "names of the seven modes, separated by commas (default: Mode 1 ... Mode 7)",
     .live = true},
    // Above 0 and below kMinWatchMs, the serial link raises it to kMinWatchMs.
    {.name = "WATCH",
     .default_value = "0",
     .meaning = "milliseconds without an exchange after which ravelin polls the device itself; "
                "status frames share a reading younger than that (default 0: off)",
     .number = true,
     .min = 0,
     .beyond = OutOfRange::nearest,
     .live = true},
    {.name = "RESEND",
     .default_value = "0",
     .meaning = "1: send the last confirmed set value again after the port is reopened",
     .number = true,
     .live = true},
    // The broker's key is MQTTURL, not MQTT: the settings list finds a key by the beginning of
    // its name, so MQTT would also answer for (and be set by) MQTTID, MQTTUSER and the others.
    {.name = "MQTTURL",
     .default_value = "",
     .meaning = "MQTT broker, mqtt://host:1883 or mqtts://host:8883 (default: no MQTT)",
     .live = true},
    // The default depends on the host and the port: the MQTT client makes it.
    {.name = "MQTTID",
     .default_value = "",
     .meaning = "MQTT client id and topic name (default: host name and port, gw1-COM1)",
     .live = true},
    {.name = "MQTTUSER",
     .default_value = "",
     .meaning = "user name at the MQTT broker (default: none)",
     .live = true},
    {.name = "MQTTPASS",
     .default_value = "",
     .meaning = "password at the MQTT broker",
     .secret = true,
     .live = true},
    {.name = "MQTTCA",
     .default_value = "",
     .meaning = "CA file that signed the broker's certificate (default: the system's)",
     .live = true},
    {.name = "MQTTSET",
     .default_value = "",
     .meaning = "1: take set values from the MQTT topic .../setvalue/set (default: off)",
     .live = true},
};

// The whole table, in the order --check and --help list it.
std::span<const SettingsKey> settings_keys();

// The table's entry for `name`, found while compiling: a name the table lacks does not compile.
consteval const SettingsKey& settings_key(std::string_view name) {
  for (const SettingsKey& k : kSettingsKeys)
    if (name == k.name) return k;
  throw "no such settings key";  // not a constant expression: the call does not compile
}

// The key's text as the program reads it: the file's value, or the key's default when the file
// does not set it.
std::string read_setting(const ASSOC& ini, const SettingsKey& key);
// The same for a key whose default the program works out as it runs (MQTTID).
std::string read_setting(const ASSOC& ini, const SettingsKey& key,
                         const std::string& default_value);

// A number key's value: its text by settings_number, brought into [min, max] where the key takes
// the nearer end (OutOfRange::nearest); otherwise as it stands.
long read_setting_number(const ASSOC& ini, const SettingsKey& key);

// A settings number as the program keeps it: the text-to-number rule, cut to an integer and
// kept within the range of long.
long settings_number(const std::string& text);

}  // namespace ravelin

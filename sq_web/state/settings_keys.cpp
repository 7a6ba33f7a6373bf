#include "sq_web/app/settings_keys.h"

namespace ravelin {

namespace {

constexpr SettingsKey kKeys[] = {
    {"COM", "1", "serial port number", true, false},
    {"BAUD", "9600", "line speed", true, false},
    {"WEBPORT", "80", "TCP port of the web server", true, false},
    {"WEBPASS", "Hr8wQz2nVt5yMc4p", "secret first path segment of the web pages", false, true},
    {"POS", "1,1", "window position x,y from the lower-left corner of the screen", false, false},
    {"TIMEOUT", "50", "milliseconds to wait for the device's first answer byte", true, false},
    {"Q", "4000", "set value sent at start as Q=<value>", false, false},
    {"H", "4000", "H value sent at start as H=<value>", false, false},
    {"REPEAT", "1000", "reload interval of the status frame in milliseconds", false, false},
    {"DEVICE", "", "device file of the serial port (default: the port's own)", false, false},
    {"JOURNAL", "", "CSV file the exchange journal is appended to (default: none)", false, false},
    {"GAP", "",
     "milliseconds of quiet that end an answer (default: three character times, at least 20)", true,
     false},
    {"WEBBIND", "", "address the web server listens on (default: all addresses)", false, false},
    {"UNIT", "%", "unit of the process value the panel shows", false, false},
    {"SCALE", "", "process values at raw 0 and raw 4095 as low,high (default: % of 4096)", false,
     false},
    {"ALARMLO", "", "low alarm limit in process units (default: none)", false, false},
    {"ALARMHI", "", "high alarm limit in process units (default: none)", false, false},
    {"DEADBAND", "",
     "how far back inside a limit a reading must come to clear its alarm (default: 1 % of the "
     "scale)",
     false, false},
    {"MODES", "", "names of the seven modes, separated by commas (default: Mode 1 ... Mode 7)",
     false, false},
    {"WATCH", "0",
     "milliseconds without an exchange after which ravelin polls the device itself; status "
     "frames share a reading younger than that (default 0: off)",
     true, false},
    {"RESEND", "0", "1: send the last confirmed set value again after the port is reopened", true,
     false},
    // The broker's key is MQTTURL, not MQTT: the settings list finds a key by the beginning of
    // its name, so MQTT would also answer for (and be set by) MQTTID, MQTTUSER and the others.
    {"MQTTURL", "", "MQTT broker, mqtt://host:1883 or mqtts://host:8883 (default: no MQTT)", false,
     false},
    {"MQTTID", "", "MQTT client id and topic name (default: host name and port, gw1-COM1)", false,
     false},
    {"MQTTUSER", "", "user name at the MQTT broker (default: none)", false, false},
    {"MQTTPASS", "", "password at the MQTT broker", false, true},
    {"MQTTCA", "", "CA file that signed the broker's certificate (default: the system's)", false,
     false},
    {"MQTTSET", "", "1: take set values from the MQTT topic .../setvalue/set (default: off)", false,
     false},
};

}  // namespace

std::span<const SettingsKey> settings_keys() { return kKeys; }

}  // namespace ravelin

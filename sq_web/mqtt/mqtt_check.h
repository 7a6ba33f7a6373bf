#pragma once
// The MQTT part of `ravelin --check`: the broker URL, the CA file, and whether the broker takes
// a connection with these settings (name, address, TLS, user name and password) right now.

#include <chrono>
#include <string>
#include <vector>

#include "sq_web/core/assoc.h"

namespace ravelin {

struct MqttCheck {
  std::string report;  // lines for the report ("  MQTT broker: ..."), each ended by "\n"
  std::vector<std::string> warnings;  // without the "warning: " in front
};

// Nothing to say when MQTTURL is not set. A broker that cannot be reached is a warning, not an
// error: the program starts and keeps trying.
MqttCheck check_mqtt(const ASSOC& ini, long port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace ravelin

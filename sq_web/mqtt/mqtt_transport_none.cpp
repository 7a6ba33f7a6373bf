// The build without an MQTT library (Windows: Debian has no libmosquitto for mingw): no transport,
// so a configured broker gets one line saying so and the program runs without MQTT.

#include "sq_web/mqtt/mqtt_transport.h"

namespace ravelin {

MqttTransport::~MqttTransport() = default;

std::unique_ptr<MqttTransport> make_mqtt_transport() { return nullptr; }

std::string tls_failure_cause(const MqttConnectOptions&, std::chrono::milliseconds) { return ""; }

std::string mqtt_host_name() { return ""; }

}  // namespace ravelin

/*
 * Validates the MQTT settings of config.ini and tries one real connection to the broker, returning
 * report lines and warnings. An empty MQTTURL returns an empty result. A URL that does not parse,
 * an unreadable CA file or a build without an MQTT client each add one warning and return at once,
 * with no id line. Otherwise it connects under its own client id and polls until the broker
 * accepts, the link changes some other way, or the timeout passes. It then reports where the
 * client id came from and whether the broker took the connection.
 */
#include "sq_web/mqtt/mqtt_check.h"

#include <fstream>

#include "sq_web/mqtt/mqtt_bridge.h"
#include "sq_web/mqtt/mqtt_messages.h"
#include "sq_web/mqtt/mqtt_transport.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

MqttCheck check_mqtt(const ASSOC& ini, long port, std::chrono::milliseconds timeout) {
  MqttCheck out;
  const std::string url = read_setting(ini, settings_key("MQTTURL"));
  if (url.empty()) return out;
  std::string error;
  // The empty URL was already handled above, so no settings here means MQTTURL failed to parse and
  // `error` holds the reason.
  std::optional<MqttSettings> s = mqtt_settings(ini, default_mqtt_id(port), &error);
  if (!s) {
    out.warnings.push_back("MQTTURL \"" + url + "\" is no broker URL (" + error +
                           "): MQTT stays off");
    return out;
  }
  // Only a non-empty MQTTCA is tested, and only for whether the file opens for reading; its
  // contents are not checked.
  if (!s->ca_file.empty() && !std::ifstream(s->ca_file, std::ios::binary).good()) {
    out.warnings.push_back("MQTTCA " + s->ca_file + " cannot be read: TLS to the broker will fail");
    return out;
  }
  std::unique_ptr<MqttTransport> t = make_mqtt_transport();
  if (!t) {
    out.warnings.push_back("this build of ravelin has no MQTT client: MQTTURL is not used");
    return out;
  }
  MqttConnectOptions o;
  o.host = s->broker.host;
  o.port = s->broker.port;
  o.tls = s->broker.tls;
  o.ca_file = s->ca_file;
  // The "-check" suffix keeps this test connection from using the client id of a running gateway.
  o.client_id = s->id + "-check";  // the running gateway keeps its own session
  o.user = s->user;
  o.password = s->password;
  std::string problem;
  if (!t->connect(o, error)) {
    problem = error;
  } else {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The timeout text is set first, so a loop that runs out of time without any link change
    // leaves this as the problem.
    problem = "no answer within " + std::to_string(timeout.count()) + " ms";
    while (std::chrono::steady_clock::now() < until) {
      // The deadline is only checked between polls, so the last poll may end a little after it.
      MqttPoll p = t->poll(std::chrono::milliseconds(50));
      if (p.link == MqttPoll::Link::accepted) {
        problem.clear();
        break;
      }
      // Any change other than acceptance ends the wait; only a refusal gets the "refused: "
      // prefix, and every other change reports just its reason.
      if (p.link != MqttPoll::Link::unchanged) {
        problem = (p.link == MqttPoll::Link::refused ? "refused: " : "") + p.why;
        break;
      }
    }
    t->close();
  }
  // Where the id comes from, since two gateways with one id take each other's session.
  const bool named = read_setting(ini, settings_key("MQTTID"), std::string("\n")) != "\n";
  const std::string origin = named ? "MQTTID"
                             : service_instance().empty()
                                 ? "the default: host name and port; give each gateway its own"
                                 : "the default: host name and service instance";
  // s->id has already been through topic_level, so this shows the id as it appears in topics, not
  // as written.
  out.report += "  MQTT client id: " + s->id + " (" + origin + ")\n";
  if (problem.empty())
    out.report +=
        "  MQTT broker: " + url + " accepts the connection; topics ravelin/" + s->id + "/...\n";
  else
    out.warnings.push_back("MQTT broker " + url + ": " + problem +
                           " (ravelin starts anyway and keeps trying)");
  return out;
}

}  // namespace ravelin

// The MQTT connection over libmosquitto, driven by our own thread: poll() waits on the library's
// socket and on a wake pipe, then lets the library read, write and keep the connection alive.
// POSIX only (the Windows build has no libmosquitto and takes mqtt_transport_none.cpp).

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "sq_web/mqtt/mqtt_transport.h"

namespace ravelin {

MqttTransport::~MqttTransport() = default;

namespace {

constexpr int kMaxInflight = 20;  // QoS 1 messages without their acknowledgement

std::string error_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

class MosquittoTransport : public MqttTransport {
 public:
  MosquittoTransport() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // Both ends non-blocking: a wake never waits, not even while this thread is stuck in a
    // connect and the pipe is full.
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }

  ~MosquittoTransport() override {
    if (mosq_) {
      mosquitto_disconnect(mosq_);
      mosquitto_destroy(mosq_);
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  bool connect(const MqttConnectOptions& o, std::string& error) override {
    if (!mosq_) {
      mosq_ = mosquitto_new(o.client_id.c_str(), true, this);
      if (!mosq_) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
      }
      mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
      mosquitto_connect_callback_set(mosq_, &on_connect);
      mosquitto_disconnect_callback_set(mosq_, &on_disconnect);
      mosquitto_message_callback_set(mosq_, &on_message);
      mosquitto_publish_callback_set(mosq_, &on_publish);
      if (!o.user.empty())
        mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                  o.password.empty() ? nullptr : o.password.c_str());
      if (!o.will_topic.empty())
        mosquitto_will_set(mosq_, o.will_topic.c_str(), static_cast<int>(o.will_payload.size()),
                           o.will_payload.data(), 1, true);
      if (o.tls) {
        int rc = o.ca_file.empty() ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                   : mosquitto_tls_set(mosq_, o.ca_file.c_str(), nullptr, nullptr,
                                                       nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
          error = "TLS set-up failed (" + (o.ca_file.empty() ? "system CAs" : o.ca_file) +
                  "): " + error_text(rc);
          mosquitto_destroy(mosq_);
          mosq_ = nullptr;
          return false;
        }
      }
    }
    int rc = started_ ? mosquitto_reconnect(mosq_)
                      : mosquitto_connect(mosq_, o.host.c_str(), o.port, o.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = error_text(rc);
      if (rc == MOSQ_ERR_TLS)
        error += " (is the broker's certificate signed by " +
                 (o.ca_file.empty() ? std::string("a CA the system trusts") : o.ca_file) +
                 " and made out to " + o.host + "?)";
      return false;
    }
    started_ = true;
    inflight_.clear();  // the library sends the unacknowledged ones again
    return true;
  }

  MqttPoll poll(std::chrono::milliseconds wait) override {
    result_ = MqttPoll{};
    int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {sock, POLLIN, 0}};
    if (sock >= 0 && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    int n = ::poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (sock < 0) return std::move(result_);
    int rc = MOSQ_ERR_SUCCESS;
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING &&
        result_.link == MqttPoll::Link::unchanged) {
      result_.link = MqttPoll::Link::lost;
      result_.why = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN
                        ? "the broker closed the connection"
                        : error_text(rc);
    }
    return std::move(result_);
  }

  bool publish(const std::string& topic, const std::string& payload, int qos,
               bool retain) override {
    if (!mosq_) return false;
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (qos > 0) inflight_.insert(mid);
    return true;
  }

  bool subscribe(const std::string& topic, int qos) override {
    return mosq_ && mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
  }

  bool ready() override {
    return mosq_ && !mosquitto_want_write(mosq_) &&
           static_cast<int>(inflight_.size()) < kMaxInflight;
  }

  void close() override {
    if (mosq_) mosquitto_disconnect(mosq_);
  }

  void wake() override {
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
    }
  }

 private:
  static void on_connect(mosquitto*, void* self, int rc) {
    auto* t = static_cast<MosquittoTransport*>(self);
    if (rc == 0) {
      t->result_.link = MqttPoll::Link::accepted;
    } else {
      t->result_.link = MqttPoll::Link::refused;
      t->result_.why = mosquitto_connack_string(rc);
    }
  }
  static void on_disconnect(mosquitto*, void* self, int rc) {
    auto* t = static_cast<MosquittoTransport*>(self);
    if (t->result_.link == MqttPoll::Link::refused) return;  // the refusal says more
    t->result_.link = MqttPoll::Link::lost;
    t->result_.why = rc == 0 ? "closed" : "the broker closed the connection";
  }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* t = static_cast<MosquittoTransport*>(self);
    t->result_.messages.push_back(
        {m->topic ? m->topic : "",
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen))});
  }
  // Called for QoS 0 messages as they are written too; only the acknowledged QoS 1 ones count.
  static void on_publish(mosquitto*, void* self, int mid) {
    static_cast<MosquittoTransport*>(self)->inflight_.erase(mid);
  }

  mosquitto* mosq_ = nullptr;
  bool started_ = false;
  std::unordered_set<int> inflight_;  // message ids of QoS 1 messages not yet acknowledged
  int wake_[2] = {-1, -1};
  MqttPoll result_;
};

}  // namespace

std::unique_ptr<MqttTransport> make_mqtt_transport() {
  return std::make_unique<MosquittoTransport>();
}

std::string mqtt_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ravelin

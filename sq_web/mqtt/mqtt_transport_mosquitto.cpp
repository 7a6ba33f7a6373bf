// The MQTT connection over libmosquitto, driven by our own thread: poll() waits on the library's
// socket and on a wake pipe, then lets the library read, write and keep the connection alive.
// POSIX only (the Windows build has no libmosquitto and takes mqtt_transport_none.cpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "sq_web/mqtt/mqtt_transport.h"

namespace ravelin {

// Defined out of line here; the build compiles either this file or the no-library one, and each
// defines it once.
MqttTransport::~MqttTransport() = default;

namespace {

// ready() compares the number of unacknowledged QoS 1 message ids with this: at 20 or more it
// reports false until on_publish erases some.
constexpr int kMaxInflight = 20;  // QoS 1 messages without their acknowledgement

// MOSQ_ERR_ERRNO means a system call failed, so errno's text says more than the library's own;
// call this right after the failing call, before errno can change.
std::string error_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// A socket connected to host:port within `wait`, or -1 with `error` (errno's text).
int connect_tcp(const std::string& host, int port, std::chrono::milliseconds wait,
                std::string& error) {
  // Only the socket type is set, so the look-up returns IPv4 and IPv6 addresses alike, tried in
  // the order given until one connects.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    error = std::string("the name is not found: ") + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // The loop ends at the first connected socket; when all addresses fail, `error` holds the text
  // of the last failure.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The wait is split into seconds and microseconds, so 1500 ms gives 1 s and 500000 µs; the
    // timeouts bound the blocking calls on this socket, the later TLS handshake's reads and writes
    // included.
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // errno is read before close(), which could overwrite it.
      error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  // The caller owns the returned socket and must close it.
  return fd;
}

// The certificate checks' failures of one handshake, in the order they came.
thread_local std::vector<int>* tls_verify_errors = nullptr;

// OpenSSL calls this for each certificate check; failures are recorded only while a handshake has
// pointed tls_verify_errors at its own list.
int note_verify_error(int ok, X509_STORE_CTX* ctx) {
  if (!ok && tls_verify_errors) tls_verify_errors->push_back(X509_STORE_CTX_get_error(ctx));
  return 1;  // go on: the whole chain is looked at, and the handshake ends for the report
}

// The first certificate failure as the operator's words.
std::string certificate_problem(const std::vector<int>& errors, const MqttConnectOptions& o) {
  // With no CA file the message names the system store, e.g. "not signed by a CA the system
  // trusts".
  const std::string ca = o.ca_file.empty() ? "a CA the system trusts" : o.ca_file;
  // Two passes: a trust failure anywhere in the list wins over expiry or name failures, so a
  // self-signed certificate that has also expired is reported as untrusted.
  for (int e : errors) switch (e) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_UNTRUSTED:
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "untrusted certificate: the broker's certificate is not signed by " + ca;
      default:
        break;
    }
  // Second pass: the first date or name failure in the order the checks reported them.
  for (int e : errors) switch (e) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired certificate: the broker's certificate (or its CA's) has expired";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate not valid yet: the broker's certificate (or its CA's) starts later "
               "(is this machine's clock right?)";
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name mismatch: the broker's certificate is not made out to " + o.host;
      default:
        break;
    }
  // Any other failure is given in OpenSSL's own text for the first recorded code.
  if (!errors.empty())
    return std::string("the broker's certificate is refused: ") +
           X509_verify_cert_error_string(errors.front());
  // Empty when no check failed; the caller then looks at the handshake's own error.
  return "";
}

}  // namespace

// Opens a second, separate connection and handshake with OpenSSL directly, only to explain a
// failure; nothing is sent after the handshake, and the socket is closed before returning.
std::string tls_failure_cause(const MqttConnectOptions& o, std::chrono::milliseconds wait) {
  std::string error;
  const int fd = connect_tcp(o.host, o.port, wait, error);
  // connect_tcp reports only errno's text, so a refused connection is recognised by comparing with
  // ECONNREFUSED's text.
  if (fd < 0)
    return error == std::strerror(ECONNREFUSED)
               ? "refused: nothing takes connections on " + o.host + ":" + std::to_string(o.port)
               : "cannot reach " + o.host + ": " + error;
  std::vector<int> errors;
  std::string cause;
  // If the context cannot be made, no handshake runs and an empty cause comes back.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  if (ctx) {
    // A CA load failure sets the cause, which skips the handshake below; ssl is still made so the
    // frees at the end stay the same on every path.
    if (o.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx) != 1
                          : SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1)
      cause = "the CA file " + o.ca_file + " holds no certificate OpenSSL can read";
    // With the recording callback the handshake goes on past the first failure, so every check's
    // result reaches certificate_problem.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &note_verify_error);
    ssl = SSL_new(ctx);
  }
  if (ssl && cause.empty()) {
    in6_addr ip6;
    in_addr ip4;
    // An IPv4 or IPv6 literal is checked against the certificate's IP addresses; only a name is
    // sent as SNI, since TLS server name indication carries host names, not addresses.
    const bool numeric = ::inet_pton(AF_INET, o.host.c_str(), &ip4) == 1 ||
                         ::inet_pton(AF_INET6, o.host.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (numeric) {
      X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, o.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0);
    }
    SSL_set_fd(ssl, fd);
    // The thread-local pointer is set only around SSL_connect, so the callback writes into this
    // call's local vector and into nothing once the call returns.
    tls_verify_errors = &errors;
    // Emptying the queue first makes ERR_peek_last_error below see only this handshake's errors.
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    tls_verify_errors = nullptr;
    // A certificate cause takes precedence over the handshake's return code.
    cause = certificate_problem(errors, o);
    if (cause.empty() && rc != 1) {
      const unsigned long e = ERR_peek_last_error();
      const char* reason = e ? ERR_reason_error_string(e) : nullptr;
      cause = "the TLS handshake failed: " +
              (reason ? std::string(reason)
                      : std::string("the broker ended the connection (does it speak TLS on "
                                    "this port?)"));
    }
    // The queue is left empty for whatever OpenSSL use follows on this thread.
    ERR_clear_error();
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  return cause;
}

namespace {

// The library's callbacks run inside the loop calls made by poll() and write into result_, which
// poll() resets first and returns at the end.
class MosquittoTransport : public MqttTransport {
 public:
  MosquittoTransport() {
    // The library is initialised once per process, however many transports are made.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // Both ends non-blocking: a wake never waits, not even while this thread is stuck in a
    // connect and the pipe is full.
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }

  // Destroying frees the client; pipe ends are closed only when pipe2 made them.
  ~MosquittoTransport() override {
    if (mosq_) {
      mosquitto_disconnect(mosq_);
      mosquitto_destroy(mosq_);
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  // o_ is stored first so that tls_error during this very call uses the new options.
  bool connect(const MqttConnectOptions& o, std::string& error) override {
    o_ = o;
    if (broken_ && mosq_) {
      // A client whose TLS handshake failed is not used again: it would only say "Invalid
      // function arguments provided." from then on.
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      started_ = false;
    }
    broken_ = false;
    if (!mosq_) {
      // A clean session, with `this` as the user data every static callback casts back.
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
      // With an empty password only the user name is sent.
      if (!o.user.empty())
        mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                  o.password.empty() ? nullptr : o.password.c_str());
      if (!o.will_topic.empty())
        mosquitto_will_set(mosq_, o.will_topic.c_str(), static_cast<int>(o.will_payload.size()),
                           o.will_payload.data(), 1, true);
      if (o.tls) {
        // No CA file: the operating system's certificate store; otherwise the given CA file, with
        // no client certificate.
        int rc = o.ca_file.empty() ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                   : mosquitto_tls_set(mosq_, o.ca_file.c_str(), nullptr, nullptr,
                                                       nullptr, nullptr);
        // The half-made client is destroyed so the next connect starts from scratch.
        if (rc != MOSQ_ERR_SUCCESS) {
          error = "TLS set-up failed (" + (o.ca_file.empty() ? "system CAs" : o.ca_file) +
                  "): " + error_text(rc);
          mosquitto_destroy(mosq_);
          mosq_ = nullptr;
          return false;
        }
      }
    }
    // mosquitto_reconnect uses the host, port and keepalive the client received on its first
    // connect.
    int rc = started_ ? mosquitto_reconnect(mosq_)
                      : mosquitto_connect(mosq_, o.host.c_str(), o.port, o.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
      // For a TLS failure this may run a handshake of its own of up to 3 s and mark the client
      // broken.
      error = tls_error(rc);
      return false;
    }
    started_ = true;
    inflight_.clear();  // the library sends the unacknowledged ones again
    return true;
  }

  MqttPoll poll(std::chrono::milliseconds wait) override {
    result_ = MqttPoll{};
    int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
    // The wake pipe always takes slot 0; the socket slot is passed only when there is a socket, so
    // without a client poll waits on the pipe alone.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {sock, POLLIN, 0}};
    // POLLOUT is asked for only when the library has bytes queued; otherwise a writable socket
    // would end every wait at once.
    if (sock >= 0 && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    int n = ::poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      // Every wake byte is drained, so several wake() calls end just one wait; the non-blocking
      // read stops when the pipe is empty.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // Without a socket no link change is reported.
    if (sock < 0) return std::move(result_);
    int rc = MOSQ_ERR_SUCCESS;
    // POLLHUP and POLLERR also lead to a read, which is where the library notices the loss.
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      rc = mosquitto_loop_read(mosq_, 1);
    // Writing follows any queued bytes even without POLLOUT; each step runs only if the one before
    // succeeded.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    // loop_misc handles keepalive pings and the library's timeouts.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    // A link state set by a callback during this poll (refused or lost) is kept, as it says more;
    // a pending connection is not a loss.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING &&
        result_.link == MqttPoll::Link::unchanged) {
      result_.link = MqttPoll::Link::lost;
      result_.why = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN
                        ? "the broker closed the connection"
                        : tls_error(rc);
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
    // Only QoS 1 and above ids are tracked, since ready() counts acknowledgements still due.
    if (qos > 0) inflight_.insert(mid);
    return true;
  }

  bool subscribe(const std::string& topic, int qos) override {
    // No message id is asked for, so the subscription's acknowledgement is not followed.
    return mosq_ && mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
  }

  bool ready() override {
    return mosq_ && !mosquitto_want_write(mosq_) &&
           static_cast<int>(inflight_.size()) < kMaxInflight;
  }

  void close() override {
    // The client is kept, so a later connect() reconnects through it.
    if (mosq_) mosquitto_disconnect(mosq_);
  }

  void wake() override {
    // A failed write is ignored: a full pipe already holds a pending wake.
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
    }
  }

 private:
  // The text of a failed call; for a TLS failure, whose library text says no more than "A TLS
  // error occurred.", the cause a handshake of our own finds, and the client is made anew before
  // the next attempt.
  std::string tls_error(int rc) {
    std::string text = error_text(rc);
    // Only MOSQ_ERR_TLS with TLS configured leads to the separate handshake.
    if (rc != MOSQ_ERR_TLS || !o_.tls) return text;
    broken_ = true;
    std::string cause = tls_failure_cause(o_, std::chrono::seconds(3));
    return cause.empty() ? text : cause;
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* t = static_cast<MosquittoTransport*>(self);
    // rc is the broker's CONNACK code; 0 is acceptance, any other is turned into the library's
    // text.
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
    // rc 0 follows our own close().
    t->result_.why = rc == 0 ? "closed" : "the broker closed the connection";
  }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* t = static_cast<MosquittoTransport*>(self);
    // A null topic becomes empty; the payload is copied by its length, so zero bytes are kept, and
    // the copy is needed because the library frees the message after the callback.
    t->result_.messages.push_back(
        {m->topic ? m->topic : "",
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
  }
  // Called for QoS 0 messages as they are written too; only the acknowledged QoS 1 ones count.
  static void on_publish(mosquitto*, void* self, int mid) {
    // Erasing an id that was never tracked, as for QoS 0, changes nothing.
    static_cast<MosquittoTransport*>(self)->inflight_.erase(mid);
  }

  // Null until the first connect, and again after a failed TLS set-up or a broken handshake.
  mosquitto* mosq_ = nullptr;
  MqttConnectOptions o_;  // of the last connect
  // Whether a connect was issued on this client; chooses reconnect over connect.
  bool started_ = false;
  bool broken_ = false;               // a TLS handshake failed: the next connect makes a new client
  std::unordered_set<int> inflight_;  // message ids of QoS 1 messages not yet acknowledged
  // Read end first, write end second; both -1 when pipe2 failed, so wake() does nothing and poll()
  // skips the negative descriptor.
  int wake_[2] = {-1, -1};
  // Filled by the callbacks during one poll() only.
  MqttPoll result_;
};

}  // namespace

// The client itself is made on the first connect(), not here.
std::unique_ptr<MqttTransport> make_mqtt_transport() {
  return std::make_unique<MosquittoTransport>();
}

std::string mqtt_host_name() {
  char buf[256] = {};
  // One byte is kept back in the zeroed buffer, so the name stays terminated even when gethostname
  // truncates it without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ravelin

/*
 * Runs a throwaway mosquitto broker and an MQTT client for the tests. Broker writes a
 * mosquitto.conf into its own temporary folder, then spawns the broker and waits until every
 * listener accepts connections. The config has a plain listener on a free loopback port and, when
 * asked for, persistence, a TLS listener with a freshly made CA and server certificate, and a
 * password file. stop() and start() may be called again mid-test to restart the same broker.
 * Subscriber connects through libmosquitto and runs its own network thread that reconnects after a
 * loss and subscribes to its filter on each connect. It keeps every received message under a
 * mutex, so the test thread can search them while they still arrive.
 */
#include "tests/mqtt/mqtt_test_support.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so the broker inherits the test's environment.
extern char** environ;

namespace ravelin::test {

namespace {

// Any nonzero exit, such as openssl or mosquitto_passwd failing, throws, so the constructor fails
// rather than start a broker with a half-made setup.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Readiness probe: a TCP connect to the loopback port succeeds only once something listens there;
// the socket is closed either way.
bool port_open(long port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Broker::Broker(BrokerOptions o) {
  const std::string d = dir_.path();
  port_ = free_tcp_port();
  std::ofstream conf(d + "/mosquitto.conf");
  // As root the broker would drop to its own user, which cannot read the test's folder.
  conf << "user root\nper_listener_settings false\nsys_interval 1\nlog_dest file " << d
       << "/broker.log\nlog_type all\nlistener " << port_ << " 127.0.0.1\n";
  // With persistence the broker stores its state in the test folder, so a stop() and start() keeps
  // what a persistent client session left behind.
  if (o.persistence)
    conf << "persistence true\npersistence_location " << d << "/\n";
  else
    conf << "persistence false\n";
  if (o.tls) {
    // tls_names becomes the server certificate's subjectAltName and tls_days its validity, so a
    // test can ask for a name mismatch (a DNS name only) or an expired certificate (-1 days).
    tls_port_ = free_tcp_port();
    // A CA of the test's own and a server certificate for 127.0.0.1 and localhost (or the
    // names the test asks for).
    run("cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ravelin-test-ca"
        " -keyout ca.key -out ca.pem 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key"
        " -out server.csr 2>/dev/null"
        " && printf 'subjectAltName=" +
        o.tls_names +
        "\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
        std::to_string(o.tls_days) + " -extfile san.ext -out server.pem 2>/dev/null");
    conf << "listener " << tls_port_ << " 127.0.0.1\ncafile " << d << "/ca.pem\ncertfile " << d
         << "/server.pem\nkeyfile " << d << "/server.key\n";
  }
  // With a user set, anonymous clients are refused and only the passwd entry is accepted; the user
  // and password are put in single quotes for the shell.
  if (!o.user.empty()) {
    run("mosquitto_passwd -b -c " + d + "/passwd '" + o.user + "' '" + o.password +
        "' >/dev/null 2>&1");
    conf << "allow_anonymous false\npassword_file " << d << "/passwd\n";
  } else {
    conf << "allow_anonymous true\n";
  }
  conf.close();
  start();
}

Broker::~Broker() { stop(); }

void Broker::start() {
  // Already running: nothing to do, so calling start() after the constructor has started the
  // broker is harmless.
  if (pid_ > 0) return;
  const std::string conf = dir_.path() + "/mosquitto.conf";
  std::vector<std::string> args{"/usr/sbin/mosquitto", "-c", conf};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start mosquitto");
  // tls_port_ stays 0 without TLS, which skips the second check; on timeout the broker's log goes
  // into the exception.
  if (!wait_until([&] { return port_open(port_) && (tls_port_ == 0 || port_open(tls_port_)); },
                  std::chrono::seconds(10)))
    throw std::runtime_error("mosquitto does not listen: " + log());
}

void Broker::stop() {
  // waitpid blocks until the broker has exited, so a following start() does not race the old
  // process for the port.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Broker::log() const {
  std::ifstream f(dir_.path() + "/broker.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Subscriber::Subscriber(long port, const std::string& filter, const std::string& user,
                       const std::string& password, const std::string& session)
    : filter_(filter) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
  // An empty session gives a library-chosen id and a clean session; a named one asks for a
  // persistent session, so the broker queues QoS 1 messages for it while it is away.
  mosq_ = mosquitto_new(session.empty() ? nullptr : session.c_str(), session.empty(), this);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(mosq_, &on_connect);
  mosquitto_message_callback_set(mosq_, &on_message);
  mosquitto_subscribe_callback_set(mosq_, &on_subscribe);
  // Locks inside the library, since publish() is called from the test's thread.
  mosquitto_threaded_set(mosq_, true);
  // The result is ignored: if this first connect fails, mosquitto_loop fails too and network_loop
  // retries.
  mosquitto_connect(mosq_, "127.0.0.1", static_cast<int>(port), 30);
  thread_ = std::thread([this] { network_loop(); });
}

// The subscriber's own network thread, which ends on a flag. The library's own thread is ended
// by cancellation, which can leave one of its locks held and hang the destructor.
void Subscriber::network_loop() {
  while (!stopping_) {
    // The 100 ms timeout keeps stopping_ checked about ten times a second.
    if (mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS) continue;
    // Lost or never made: try again a second later.
    for (int i = 0; i < 10 && !stopping_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stopping_) mosquitto_reconnect(mosq_);
  }
}

Subscriber::~Subscriber() {
  stopping_ = true;
  // Joining first means no other thread touches mosq_ during the disconnect and destroy.
  thread_.join();
  // With no network thread left, the goodbye is written at once.
  mosquitto_threaded_set(mosq_, false);
  mosquitto_disconnect(mosq_);
  mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
  // Subscribing here repeats the subscription after every reconnect, at QoS 1; a refused connect
  // (rc nonzero) subscribes to nothing.
  if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
}

void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard lk(s->mu_);
  // Never cleared, so after a reconnect subscribed() returns true at once.
  s->subscribed_ = true;
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(self);
  Received r{m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain,
             std::chrono::system_clock::now()};
  std::function<void(const Received&)> cb;
  {
    std::lock_guard lk(s->mu_);
    s->got_.push_back(r);
    // The callback is copied under the lock and called outside it, so a callback that calls
    // messages() or on() does not block on mu_.
    cb = s->callback_;
  }
  if (cb) cb(r);
}

bool Subscriber::subscribed(std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        std::lock_guard lk(mu_);
        return subscribed_;
      },
      timeout);
}

std::vector<Received> Subscriber::messages() const {
  std::lock_guard lk(mu_);
  // A copy, so callers can scan it while the network thread keeps appending.
  return got_;
}

std::vector<Received> Subscriber::on(const std::string& topic) const {
  std::vector<Received> out;
  for (const Received& r : messages())
    if (r.topic == topic) out.push_back(r);
  return out;
}

std::optional<Received> Subscriber::wait_for(const std::string& topic, const std::string& part,
                                             std::chrono::milliseconds timeout) {
  std::optional<Received> hit;
  wait_until(
      [&] {
        // Scans every message on the topic from the start, including those from before the call,
        // and returns the first match; an empty part matches any payload, so wait_for(t, "")
        // yields the first message on t, or nullopt on timeout.
        for (const Received& r : on(topic))
          if (r.payload.find(part) != std::string::npos) {
            hit = r;
            return true;
          }
        return false;
      },
      timeout);
  return hit;
}

void Subscriber::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    qos, retain);
}

void Subscriber::set_callback(std::function<void(const Received&)> callback) {
  std::lock_guard lk(mu_);
  callback_ = std::move(callback);
}

}  // namespace ravelin::test

// The real program over HTTPS, reached by real TLS clients (curl, Python's ssl module, openssl),
// with certificates from a test CA made by the openssl command; and behind a trusted proxy.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using test::DevSim;
using test::RavelinRun;

const std::string kPass = "Tq4wLm8xRv2nZp6k";

test::ProgramResult run(const std::vector<std::string>& argv, const std::string& dir,
                        std::chrono::milliseconds timeout = 30s) {
  return test::run_to_end(argv, dir, {}, timeout);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA of its own and a server certificate it signed for 127.0.0.1 and localhost, in `dir`:
// <tag>-ca.pem, <tag>-cert.pem, <tag>-key.pem.
struct TestCa {
  std::string ca, cert, key;
  TestCa(const std::string& dir, const std::string& tag) {
    const std::string p = dir + "/" + tag;
    ca = p + "-ca.pem";
    cert = p + "-cert.pem";
    key = p + "-key.pem";
    write_file(p + "-ext.cnf",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", p + "-ca.key", "-out", ca, "-days", "3",
         "-subj", "/CN=ravelin test CA " + tag},
        {"/usr/bin/env", "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", p + ".csr", "-subj", "/CN=localhost"},
        {"/usr/bin/env", "openssl", "x509", "-req", "-in", p + ".csr", "-CA", ca, "-CAkey",
         p + "-ca.key", "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", p + "-ext.cnf"},
    };
    for (const auto& s : steps) {
      auto r = run(s, dir);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    chmod(key.c_str(), 0600);
  }
};

std::string url(long port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

// curl's answer (head and body) for `path`, trusting `ca` only; "" when it fails.
test::ProgramResult curl(long port, const std::string& ca, const std::string& path,
                         std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "curl", "-sS",      "-i",
                                   "--max-time",   "10",   "--cacert", ca};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url(port, path));
  return run(argv, "/");
}

// Python's ssl module: the health page over a default (verifying) context, printing the TLS
// version and the whole answer.
constexpr const char* kPythonClient = R"(
import ssl, sys, socket
ctx = ssl.create_default_context(cafile=sys.argv[1])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=10),
                    server_hostname='127.0.0.1')
print(s.version())
s.sendall(('GET ' + sys.argv[3] + ' HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n').encode())
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
)";

// A TLS client limited to one old protocol version (and to no newer), with every cipher allowed
// on its side, so that the refusal is the server's: prints the error.
constexpr const char* kOldProtocolClient = R"(
import ssl, socket, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_ciphers('ALL:@SECLEVEL=0')
ctx.minimum_version = getattr(ssl.TLSVersion, sys.argv[2])
ctx.maximum_version = getattr(ssl.TLSVersion, sys.argv[2])
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
try:
    ctx.wrap_socket(s).do_handshake()
    print('accepted')
except ssl.SSLError as e:
    print('refused', e.reason)
)";

class Https : public ::testing::Test {
 protected:
  test::TempDir certs;
  TestCa ca{certs.path(), "a"};
  DevSim sim;
  std::unique_ptr<RavelinRun> app;

  void start(const std::string& extra = "") {
    test::RunOptions options;
    options.args = {"--headless"};
    app = std::make_unique<RavelinRun>(
        sim,
        "WEBPASS|" + kPass + "\r\nWEBCERT|" + ca.cert + "\r\nWEBKEY|" + ca.key + "\r\n" + extra,
        options);
    ASSERT_TRUE(test::wait_until(
        [&] { return curl(app->webport(), ca.ca, "/mjnj8419.vum").exit_code == 0; }, 20s))
        << app->output();
  }
};

TEST_F(Https, PanelStatusFrameAndSetValueThroughCurlAndPython) {
  start();
  const long port = app->webport();
  auto panel = curl(port, ca.ca, "/" + kPass + ".php");
  EXPECT_EQ(panel.exit_code, 0) << panel.err;
  EXPECT_EQ(panel.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << panel.out.substr(0, 300);
  // The file's bytes, as many as announced (curl keeps no more): nothing lost in the TLS stream.
  const std::string file = read_file(test::source_dir() + "/web/php");
  EXPECT_NE(panel.out.find(file.substr(0, 200)), std::string::npos);
  const std::size_t body = panel.out.find("\r\n\r\n") + 4;
  EXPECT_NE(panel.out.find("Content-Length: " + std::to_string(panel.out.size() - body) + "\r\n"),
            std::string::npos);
  EXPECT_NE(panel.out.find(file.substr(file.size() - 200, 190)), std::string::npos);

  auto frame = curl(port, ca.ca, "/" + kPass + "/index.php?cl=dat&set=sq&va=77");
  EXPECT_NE(frame.out.find("parent.status[\"sq\"] = 77;"), std::string::npos) << frame.out;
  EXPECT_NE(frame.out.find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return sim.recorded().find("Q=0077") != std::string::npos; }))
      << sim.recorded();

  // A large page goes through the sender as the socket drains: every byte arrives.
  auto big = curl(port, ca.ca, "/" + kPass + "/panel.js");
  const std::string js = read_file(test::source_dir() + "/web/panel.js");
  EXPECT_NE(big.out.find(js.substr(js.size() - 200)), std::string::npos);

  // A file sent compressed carries the header too.
  auto gz = curl(port, ca.ca, "/" + kPass + "/panel.js", {"-H", "Accept-Encoding: gzip"});
  EXPECT_NE(gz.out.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(gz.out.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);

  auto py = run({"/usr/bin/env", "python3", "-c", kPythonClient, ca.ca, std::to_string(port),
                 "/" + kPass + "/index.php?cl=health"},
                "/");
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out.rfind("TLSv1.3\nHTTP/1.1 200 OK\r\n", 0), 0u) << py.out;
  EXPECT_NE(py.out.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("\r\n\r\n{"), std::string::npos) << py.out;

  // The secret stays out of every line the program writes.
  EXPECT_EQ(app->output().find(kPass), std::string::npos) << app->output();
}

// Readers of a large file that take it slowly over TLS: the rest of each answer goes on from the
// sender as their sockets drain (TLS writes that had to wait are made again there), every byte
// arrives in order, and the slots stay free for others meanwhile.
TEST_F(Https, SlowReadersGetEveryByteWhileOthersAreServed) {
  start();
  const long port = app->webport();
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + ";";
  write_file(app->dir() + "/web/big.txt", big);
  constexpr const char* kSlowReader = R"(
import ssl, sys, socket, time, hashlib
ctx = ssl.create_default_context(cafile=sys.argv[1])
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.settimeout(30)
raw.connect(('127.0.0.1', int(sys.argv[2])))
s = ctx.wrap_socket(raw, server_hostname='127.0.0.1')
s.sendall(('GET ' + sys.argv[3] + ' HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n').encode())
data = b''
while True:
    chunk = s.recv(8192)
    if not chunk:
        break
    data += chunk
    time.sleep(0.001)
head, body = data.split(b'\r\n\r\n', 1)
print(len(body), hashlib.sha256(body).hexdigest())
)";
  std::vector<std::future<test::ProgramResult>> readers;
  for (int i = 0; i < 4; ++i)
    readers.push_back(std::async(std::launch::async, [&] {
      return run({"/usr/bin/env", "python3", "-c", kSlowReader, ca.ca, std::to_string(port),
                  "/" + kPass + "/big.txt"},
                 "/", 120s);
    }));
  int served = 0;
  for (int i = 0; i < 10; ++i)
    if (curl(port, ca.ca, "/" + kPass + "/index.php?cl=health").out.find(" 200 ") !=
        std::string::npos)
      ++served;
  EXPECT_EQ(served, 10);
  // The body as sent: the file and the CR LF after it.
  auto expected = run({"/usr/bin/env", "python3", "-c",
                       "import hashlib,sys; d=open(sys.argv[1],'rb').read()+b'\\r\\n'; "
                       "print(len(d), hashlib.sha256(d).hexdigest())",
                       app->dir() + "/web/big.txt"},
                      "/");
  for (auto& r : readers) {
    const test::ProgramResult got = r.get();
    EXPECT_EQ(got.out, expected.out) << got.err;
  }
  EXPECT_TRUE(app->running()) << app->output();
}

// The panel opens a connection for every status frame: a client that comes back resumes its
// session instead of a whole handshake, over TLS 1.2 and 1.3.
TEST_F(Https, ReturningClientsResumeTheirSession) {
  start();
  constexpr const char* kResume = R"(
import ssl, sys, socket
ctx = ssl.create_default_context(cafile=sys.argv[1])
ctx.maximum_version = getattr(ssl.TLSVersion, sys.argv[3])
session = None
for i in range(3):
    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=10),
                        server_hostname='127.0.0.1', session=session)
    s.sendall(b'GET /mjnj8419.vum HTTP/1.1\r\n\r\n')
    while s.recv(4096):
        pass
    print(s.version(), s.session_reused)
    session = s.session
    s.close()
)";
  for (const char* version : {"TLSv1_2", "TLSv1_3"}) {
    auto r = run(
        {"/usr/bin/env", "python3", "-c", kResume, ca.ca, std::to_string(app->webport()), version},
        "/");
    const std::string v = std::string(version) == "TLSv1_2" ? "TLSv1.2" : "TLSv1.3";
    EXPECT_EQ(r.out, v + " False\n" + v + " True\n" + v + " True\n") << r.err;
  }
}

TEST_F(Https, PlainHttpAndOldProtocolsAreRefused) {
  start();
  const long port = app->webport();
  testing::Reply plain = testing::round_trip(port, "GET /" + kPass + ".php HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(plain.bytes.find("HTTP/"), std::string::npos) << plain.bytes;
  EXPECT_EQ(plain.bytes.find("<"), std::string::npos) << plain.bytes;

  for (const char* version : {"TLSv1", "TLSv1_1"}) {
    auto r = run(
        {"/usr/bin/env", "python3", "-c", kOldProtocolClient, std::to_string(port), version}, "/");
    // The server's alert names the version, not a client that would not try.
    EXPECT_EQ(r.out, "refused TLSV1_ALERT_PROTOCOL_VERSION\n") << version << r.out << r.err;
  }
  for (const char* version : {"TLSv1_2", "TLSv1_3"}) {
    auto r = run(
        {"/usr/bin/env", "python3", "-c", kOldProtocolClient, std::to_string(port), version}, "/");
    EXPECT_EQ(r.out, "accepted\n") << version << r.out << r.err;
  }
  EXPECT_TRUE(app->running()) << app->output();
}

// Files replaced on disk are taken for new connections, without a restart; a pair that does not
// fit is not taken, and the certificate in use stays.
TEST_F(Https, CertificateReplacedOnDiskIsTakenWithoutRestart) {
  start();
  const long port = app->webport();
  TestCa other(certs.path(), "b");
  EXPECT_NE(curl(port, other.ca, "/mjnj8419.vum").exit_code, 0);  // not trusted yet

  // A certificate without its key first: refused, the old pair keeps serving.
  std::filesystem::copy_file(other.cert, ca.cert + ".new");
  std::filesystem::rename(ca.cert + ".new", ca.cert);
  EXPECT_TRUE(test::wait_until(
      [&] {
        curl(port, ca.ca, "/mjnj8419.vum");  // a new connection makes it look
        return app->output().find("web server keeps its certificate: the key in") !=
               std::string::npos;
      },
      20s))
      << app->output();
  EXPECT_EQ(curl(port, ca.ca, "/mjnj8419.vum").exit_code, 0);

  std::filesystem::copy_file(other.key, ca.key + ".new");
  std::filesystem::rename(ca.key + ".new", ca.key);
  EXPECT_TRUE(
      test::wait_until([&] { return curl(port, other.ca, "/mjnj8419.vum").exit_code == 0; }, 20s))
      << app->output();
  EXPECT_NE(curl(port, ca.ca, "/mjnj8419.vum").exit_code, 0);
  EXPECT_NE(app->output().find("web server certificate read again from"), std::string::npos);
}

TEST(HttpsStart, UnusableFilesStopAHeadlessStartWithOnePlainLine) {
  test::TempDir dir;
  TestCa ca(dir.path(), "a");
  TestCa other(dir.path(), "b");
  const struct {
    std::string ini;
    std::string line;
  } cases[] = {
      {"WEBCERT|missing.pem\r\nWEBKEY|" + ca.key,
       "ravelin: web server cannot start HTTPS on port *: certificate file missing.pem: No such "
       "file or directory\n"},
      {"WEBCERT|" + ca.cert + "\r\nWEBKEY|" + other.key,
       "ravelin: web server cannot start HTTPS on port *: the key in " + other.key +
           " does not belong to the certificate in " + ca.cert + "\n"},
      {"WEBCERT|" + ca.cert,
       "ravelin: web server cannot start HTTPS on port *: HTTPS needs both WEBCERT and WEBKEY\n"},
      {"WEBCERT|" + ca.key + "\r\nWEBKEY|" + ca.key,
       "ravelin: web server cannot start HTTPS on port *: certificate file " + ca.key +
           " holds no usable PEM certificate"},
  };
  for (const auto& c : cases) {
    DevSim sim;
    test::RunOptions options;
    options.args = {"--headless"};
    RavelinRun app(sim, "WEBPASS|" + kPass + "\r\n" + c.ini + "\r\n", options);
    const std::optional<int> code = app.wait_exit(20s);
    ASSERT_TRUE(code) << c.ini;
    EXPECT_EQ(*code, 1) << app.output();
    std::string expected = c.line;
    expected.replace(expected.find('*'), 1, std::to_string(app.webport()));
    EXPECT_NE(app.output().find(expected), std::string::npos) << expected << app.output();
  }
}

// --make-certificate: a certificate a TLS client accepts once told to trust it, its fingerprint
// printed as the server then shows it, a key only its owner reads, and no file overwritten.
TEST(HttpsStart, MadeCertificateServesAndItsFingerprintIsPrinted) {
  DevSim sim;
  test::RunOptions options;
  options.args = {"--headless"};
  test::TempDir dir;
  auto made = run(test::without_console({test::program_path(), "--make-certificate"}), dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string cert = dir.path() + "/ravelin-cert.pem", key = dir.path() + "/ravelin-key.pem";
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::size_t at = made.out.find("SHA-256 fingerprint: ");
  ASSERT_NE(at, std::string::npos) << made.out;
  const std::string printed = made.out.substr(at + 21, 95);
  auto x509 = run({"/usr/bin/env", "openssl", "x509", "-in", cert, "-noout", "-fingerprint",
                   "-sha256", "-ext", "subjectAltName", "-enddate"},
                  "/");
  EXPECT_NE(x509.out.find("=" + printed + "\n"), std::string::npos) << x509.out << printed;
  EXPECT_NE(x509.out.find("IP Address:127.0.0.1"), std::string::npos) << x509.out;
  EXPECT_NE(x509.out.find("DNS:localhost"), std::string::npos) << x509.out;
  EXPECT_NE(made.out.find("WEBCERT|ravelin-cert.pem\nWEBKEY|ravelin-key.pem\n"), std::string::npos);

  const std::string before = read_file(cert);
  auto again = run(test::without_console({test::program_path(), "--make-certificate"}), dir.path());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(cert), before);

  RavelinRun app(sim, "WEBPASS|" + kPass + "\r\nWEBCERT|" + cert + "\r\nWEBKEY|" + key + "\r\n",
                 options);
  // The fingerprint the server presents is the one printed.
  constexpr const char* kFingerprint = R"(
import ssl, socket, sys, hashlib
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10),
                    server_hostname='localhost')
d = hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest().upper()
print(':'.join(d[i:i+2] for i in range(0, len(d), 2)))
)";
  test::ProgramResult seen;
  EXPECT_TRUE(test::wait_until(
      [&] {
        seen = run(
            {"/usr/bin/env", "python3", "-c", kFingerprint, std::to_string(app.webport()), cert},
            "/");
        return seen.exit_code == 0;
      },
      20s))
      << seen.err << app.output();
  EXPECT_EQ(seen.out, printed + "\n");
}

// --check: the pair judged as a start would load it, and a key others may read is warned about.
TEST(HttpsStart, CheckJudgesThePairAndWarnsOfAKeyOthersRead) {
  test::TempDir certs;
  TestCa ca(certs.path(), "a");
  TestCa other(certs.path(), "b");
  DevSim sim;
  const struct {
    std::string ini;
    mode_t key_mode;
    int code;
    std::string expected;
  } cases[] = {
      {"WEBCERT|" + ca.cert + "\r\nWEBKEY|" + ca.key, 0600, 0,
       "  web server: HTTPS with " + ca.cert + "\n"},
      {"WEBCERT|" + ca.cert + "\r\nWEBKEY|" + ca.key, 0644, 0,
       "warning: WEBKEY " + ca.key + " (line 4) can be read by every user (mode 0644)"},
      {"WEBCERT|" + ca.cert + "\r\nWEBKEY|" + other.key, 0600, 1,
       "error: web server cannot start HTTPS: the key in " + other.key + " does not belong"},
      {"WEBKEY|" + ca.key, 0600, 1,
       "error: HTTPS needs both WEBCERT and WEBKEY: only WEBKEY is set"},
      {"WEBCERT|nothing.pem\r\nWEBKEY|" + ca.key, 0600, 1,
       "error: web server cannot start HTTPS: WEBCERT nothing.pem (line 3) cannot be read by this "
       "user (does not exist)"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    chmod(ca.key.c_str(), c.key_mode);
    write_file(dir.path() + "/config.ini", "DEVICE|" + sim.device() + "\r\nWEBPORT|" +
                                               std::to_string(test::free_tcp_port()) + "\r\n" +
                                               c.ini + "\r\n");
    std::filesystem::create_directory(dir.path() + "/web");
    auto r = run(test::without_console({test::program_path(), "--check"}), dir.path());
    EXPECT_EQ(r.exit_code, c.code) << c.ini << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.expected << "\n" << r.out;
  }
}

// X-Forwarded-For names the journal's client only when a proxy WEBPROXY trusts sends it.
TEST(HttpProxy, ForwardedClientTakenFromTrustedProxiesOnly) {
  const struct {
    const char* proxies;
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"WEBPROXY|10.0.0.9, 127.0.0.1", "X-Forwarded-For: 192.0.2.1, 203.0.113.7\r\n",
       "203.0.113.7"},
      {"WEBPROXY|127.0.0.1", "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-For: 2001:db8::5\r\n",
       "2001:db8::5"},
      {"WEBPROXY|127.0.0.1", "X-Forwarded-For: 203.0.113.7;rm -rf\r\n", "127.0.0.1"},
      {"WEBPROXY|10.0.0.9", "X-Forwarded-For: 203.0.113.7\r\n", "127.0.0.1"},
      {"", "X-Forwarded-For: 203.0.113.7\r\n", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    DevSim sim;
    test::RunOptions options;
    options.args = {"--headless"};
    RavelinRun app(sim, "WEBPASS|P\r\n" + std::string(c.proxies) + "\r\n", options);
    ASSERT_TRUE(test::wait_until(
        [&] {
          return !testing::round_trip(app.webport(), "GET /mjnj8419.vum HTTP/1.1\r\n\r\n")
                      .bytes.empty();
        },
        20s));
    testing::round_trip(app.webport(), "GET /P/index.php?cl=dat&set=sq&va=12 HTTP/1.1\r\n" +
                                           std::string(c.forwarded) + "\r\n");
    std::string csv;
    EXPECT_TRUE(test::wait_until([&] {
      csv =
          testing::round_trip(app.webport(), "GET /P/index.php?cl=journal HTTP/1.1\r\n\r\n").bytes;
      return csv.find("Q=0012") != std::string::npos;
    })) << csv;
    const std::size_t row = csv.find("Q=0012");
    const std::string line =
        csv.substr(csv.rfind('\n', row) + 1, csv.find('\n', row) - csv.rfind('\n', row));
    EXPECT_NE(line.find("," + std::string(c.client) + ","), std::string::npos)
        << c.proxies << " " << c.forwarded << line;
  }
}

}  // namespace
}  // namespace ravelin

// The README's nginx example, run: nginx terminates TLS and passes requests to ravelin on
// loopback; WEBPROXY trusts it, so the journal names the client nginx saw. The server block is
// taken from the README itself, so the example cannot drift from what is tested.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

// Handed to posix_spawn so that nginx starts with the test's own environment.
extern char** environ;

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using test::DevSim;
using test::RavelinRun;

const std::string kPass = "Nx5wQm7yRt3vZk8p";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the first occurrence only. When `from` is absent, the failed assertion marks the test
// failed but returns from this helper alone, leaving `text` unchanged.
void replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The nginx server block of the README's section on reverse proxies.
std::string readme_server_block() {
  // The 9 added to `begin` is the length of the opening fence "```nginx\n". The block ends at the
  // first "```\n" after it. If the heading or either fence is missing, the result is "".
  const std::string readme = read_file(test::source_dir() + "/README.md");
  const std::size_t section = readme.find("### Behind a reverse proxy");
  const std::size_t begin = readme.find("```nginx\n", section);
  const std::size_t end = readme.find("```\n", begin + 9);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos)
    return "";
  return readme.substr(begin + 9, end - begin - 9);
}

TEST(NginxProxy, ReadmeExampleServesThePanelAndNamesTheRealClient) {
  test::TempDir dir;
  const std::string p = dir.path();
  // A CA and a certificate for 127.0.0.1 it signed.
  {
    std::ofstream(p + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    for (const std::vector<std::string>& s : std::vector<std::vector<std::string>>{
             {"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:P-256", "-nodes", "-keyout", p + "/ca.key", "-out", p + "/ca.pem",
              "-days", "2", "-subj", "/CN=nginx test CA"},
             {"/usr/bin/env", "openssl", "req", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:P-256", "-nodes", "-keyout", p + "/gateway.key", "-out",
              p + "/gateway.csr", "-subj", "/CN=gw"},
             {"/usr/bin/env", "openssl", "x509", "-req", "-in", p + "/gateway.csr", "-CA",
              p + "/ca.pem", "-CAkey", p + "/ca.key", "-CAcreateserial", "-out", p + "/gateway.pem",
              "-days", "2", "-extfile", p + "/ext.cnf"}}) {
      // The steps run in order: the CA must exist before it signs the gateway's request. A failing
      // step ends the test, with openssl's error shown.
      auto r = test::run_to_end(s, p, {}, 30s);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }

  // ravelin as the README sets it up: loopback only, nginx trusted.
  DevSim sim;
  test::RunOptions options;
  options.args = {"--headless"};
  RavelinRun app(sim, "WEBPASS|" + kPass + "\r\nWEBBIND|127.0.0.1\r\nWEBPROXY|127.0.0.1\r\n",
                 options);
  // Plain HTTP straight to ravelin: any bytes back mean its listener is up before nginx is pointed
  // at it.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return !testing::round_trip(app.webport(), "GET /mjnj8419.vum HTTP/1.1\r\n\r\n")
                    .bytes.empty();
      },
      20s))
      << app.output();

  std::string server = readme_server_block();
  ASSERT_FALSE(server.empty());
  const long https_port = test::free_tcp_port();
  // Each string must appear verbatim in the README block. If the README changes them, `replace`
  // fails the test instead of running a stale setup.
  replace(server, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(https_port) + " ssl;");
  replace(server, "/etc/ssl/certs/gateway.pem", p + "/gateway.pem");
  replace(server, "/etc/ssl/private/gateway.key", p + "/gateway.key");
  replace(server, "http://127.0.0.1:8080", "http://127.0.0.1:" + std::to_string(app.webport()));
  // Run as root, nginx would start its workers as another user; `user root` keeps them as root.
  // `daemon off` keeps nginx as the spawned child, so `stop` signals the right process.
  std::ofstream(p + "/nginx.conf")
      << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\n"
      << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
      << "events {}\nhttp {\n"
      << server << "}\n";

  // `-p` and `-e` keep nginx's prefix and early error log inside the temporary directory.
  const std::vector<std::string> args = {"/usr/sbin/nginx", "-p", p, "-e", p + "/error.log", "-c",
                                         p + "/nginx.conf"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t nginx = -1;
  ASSERT_EQ(posix_spawn(&nginx, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Runs on every exit from the test, including a failed ASSERT. SIGQUIT asks nginx for a graceful
  // stop, and waitpid reaps it so no process outlives the test.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGQUIT);
      waitpid(pid, nullptr, 0);
    }
  } stop{nginx};

  // The client comes from 127.0.0.5, nginx from 127.0.0.1.
  auto curl = [&](const std::string& path) {
    return test::run_to_end(
        {"/usr/bin/env", "curl", "-sS", "-i", "--max-time", "10", "--interface", "127.0.0.5",
         "--cacert", p + "/ca.pem", "https://127.0.0.1:" + std::to_string(https_port) + path},
        "/", {}, 30s);
  };
  // Retries until nginx listens and proxies the test page. On timeout, nginx's error log explains
  // why.
  ASSERT_TRUE(test::wait_until([&] { return curl("/mjnj8419.vum").exit_code == 0; }, 20s))
      << read_file(p + "/error.log");

  auto panel = curl("/" + kPass + ".php");
  EXPECT_EQ(panel.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << panel.out.substr(0, 300);
  EXPECT_NE(panel.out.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);

  auto set = curl("/" + kPass + "/index.php?cl=dat&set=sq&va=31");
  EXPECT_NE(set.out.find("parent.status[\"sq\"] = 31;"), std::string::npos) << set.out;
  auto journal = curl("/" + kPass + "/index.php?cl=journal");
  const std::size_t row = journal.out.find(",Q=0031,");
  ASSERT_NE(row, std::string::npos) << journal.out;
  const std::size_t line = journal.out.rfind('\n', row) + 1;
  EXPECT_EQ(
      journal.out.substr(line, row - line).substr(journal.out.substr(line, row - line).find(',')),
      ",WEB,127.0.0.5")
      << journal.out.substr(line, row - line);
  // The header is checked on a response that nginx passed through from ravelin.
  EXPECT_NE(journal.out.find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
}

}  // namespace
}  // namespace ravelin

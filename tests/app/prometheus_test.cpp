// The metrics page as Prometheus itself takes it: promtool's lint finds nothing to say, and a
// real Prometheus server (Debian's, on loopback) scrapes the page of the running program against
// the device simulator and stores the reading in its unit and the raw value.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

extern char** environ;

namespace ravelin {
namespace {

using namespace std::chrono_literals;

using test::DevSim;
using test::RavelinRun;
using test::TempDir;
using test::wait_until;
using testing::round_trip;

// The body of a reply, as long as its Content-Length says.
std::string body_of(const std::string& reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return "";
  std::string body = reply.substr(head_end + 4);
  const size_t at = reply.find("Content-Length: ");
  if (at != std::string::npos && at < head_end)
    body.resize(std::min(body.size(), std::stoul(reply.substr(at + 16))));
  return body;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A Prometheus server scraping one target every second, in a folder of its own.
class PrometheusServer {
 public:
  PrometheusServer(long target_port, const std::string& metrics_path) {
    port_ = test::free_tcp_port();
    std::ofstream conf(dir_.path() + "/prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: ravelin\n    metrics_path: "
         << metrics_path
         << "\n    params:\n      cl: [metrics]\n    static_configs:\n"
            "      - targets: ['127.0.0.1:"
         << target_port << "']\n";
    conf.close();
    std::vector<std::string> args{"/usr/bin/prometheus",
                                  "--config.file=" + dir_.path() + "/prometheus.yml",
                                  "--storage.tsdb.path=" + dir_.path() + "/data",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_.path() + "/prometheus.log";
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~PrometheusServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const { return read_file(dir_.path() + "/prometheus.log"); }
  // The body of one request to its HTTP API.
  std::string api(const std::string& target) const {
    // No half-close: the server takes an early end of the request stream as a canceled query.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return body_of(round_trip(port_, request, false).bytes);
  }

 private:
  TempDir dir_;
  long port_ = 0;
  pid_t pid_ = -1;
};

class PrometheusScrape : public ::testing::Test {
 protected:
  // The set value holds the simulated reading at 2048.
  DevSim sim{{"--baud", "9600", "--start", "2048", "--set", "2048"}};
  // A unit outside ASCII, as many are: label values carry it in UTF-8.
  RavelinRun app{sim, "WEBPASS|P\r\nQ|2048\r\nWATCH|200\r\nUNIT|\xc2\xb0\x43\r\nSCALE|0,100\r\n"};

  std::string metrics() {
    return body_of(round_trip(app.webport(), "GET /P/index.php?cl=metrics HTTP/1.1\r\n\r\n").bytes);
  }

  void SetUp() override {
    ASSERT_TRUE(wait_until([&] {
      return metrics().find("ravelin_reading_raw 2048") != std::string::npos;
    })) << metrics()
        << app.output();
  }
};

TEST_F(PrometheusScrape, PromtoolFindsNothingToSay) {
  TempDir dir;
  std::ofstream(dir.path() + "/metrics.txt") << metrics();
  test::ProgramResult r = test::run_to_end(
      {"/bin/sh", "-c", "/usr/bin/promtool check metrics < metrics.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << metrics();
  EXPECT_EQ(r.out + r.err, "") << metrics();
}

TEST_F(PrometheusScrape, RealServerScrapesReadingInItsUnitAndRaw) {
  PrometheusServer prometheus(app.webport(), "/P/index.php");
  ASSERT_TRUE(prometheus.started());
  // The target is up once a scrape has passed; the stored samples then answer queries.
  EXPECT_TRUE(wait_until(
      [&] {
        return prometheus.api("/api/v1/targets").find("\"health\":\"up\"") != std::string::npos;
      },
      30s))
      << prometheus.api("/api/v1/targets") << prometheus.log();
  std::string reading;
  EXPECT_TRUE(wait_until(
      [&] {
        reading = prometheus.api("/api/v1/query?query=ravelin_reading");
        return reading.find("\"result\":[{") != std::string::npos;
      },
      20s))
      << reading << prometheus.log();
  EXPECT_NE(reading.find("\"unit\":\"\xc2\xb0\x43\""), std::string::npos) << reading;
  EXPECT_NE(reading.find("\"50.01"), std::string::npos) << reading;  // 2048 of 4095, 0 to 100
  const std::string raw = prometheus.api("/api/v1/query?query=ravelin_reading_raw");
  EXPECT_NE(raw.find("\"2048\"]"), std::string::npos) << raw;
  // Nothing about the target's answers troubled the scraper.
  std::istringstream lines(prometheus.log());
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.find("level=warn") != std::string::npos &&
                 line.find("scrape") != std::string::npos)
        << line;
}

}  // namespace
}  // namespace ravelin

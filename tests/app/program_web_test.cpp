// The real program's web side, end to end over loopback with the device simulator: the test
// page, the silence towards everything else, the status frame and a set value. Runs against
// ravelin, or against ravelin.exe under Wine when the test support is pointed at it.

#include <gtest/gtest.h>

#include <optional>

#include "sq_web/http/file_response.h"
#include "sq_web/http/request.h"
#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;

using test::DevSim;
using test::RavelinRun;
using test::wait_until;
using testing::ok_response;
using testing::round_trip;

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; }

class ProgramWeb : public ::testing::Test {
 protected:
  DevSim sim{{"--baud", "9600", "--start", "2048", "--set", "2048"}};
  RavelinRun app{sim, "WEBPASS|P\r\nQ|2048\r\n"};

  void SetUp() override {
    ASSERT_TRUE(wait_until([&] { return sim.recorded() == "Q=2048H=4000"; }, 20s))
        << sim.recorded() << app.output();
    ASSERT_TRUE(wait_until(
        [&] { return !round_trip(app.webport(), get("/mjnj8419.vum")).bytes.empty(); }, 20s))
        << app.output();
  }
};

TEST_F(ProgramWeb, TestPageAndNoByteForHiddenRequests) {
  EXPECT_EQ(round_trip(app.webport(), get("/mjnj8419.vum")).bytes, ok_response(kTestPage));
  for (const char* target : {"/", "/index.php", "/MJNJ8419.vum", "/Q/index.php?cl=dat",
                             "/../config.ini", "/P/../config.ini", "/P/nothing-here.htm"}) {
    testing::Reply r = round_trip(app.webport(), get(target));
    EXPECT_TRUE(r.closed) << target;
    EXPECT_EQ(r.bytes, "") << target;
  }
  EXPECT_EQ(sim.recorded(), "Q=2048H=4000");  // none of them reached the device
}

TEST_F(ProgramWeb, StatusFrameAndSetValue) {
  testing::Reply frame = round_trip(app.webport(), get("/P/index.php?cl=dat"));
  EXPECT_EQ(frame.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << frame.bytes;
  EXPECT_NE(frame.bytes.find("parent.status[\"sw\"] = 50.0000;"), std::string::npos) << frame.bytes;
  EXPECT_TRUE(wait_until([&] { return sim.recorded() == "Q=2048H=4000S=????"; })) << sim.recorded();

  // The command goes out first, as "Q=" and four digits; the page then shows the new value.
  testing::Reply set = round_trip(app.webport(), get("/P/index.php?cl=dat&set=sq&va=77"));
  EXPECT_NE(set.bytes.find("parent.status[\"sq\"] = 77;"), std::string::npos) << set.bytes;
  EXPECT_TRUE(wait_until([&] { return sim.recorded() == "Q=2048H=4000S=????Q=0077S=????"; }))
      << sim.recorded();
  EXPECT_TRUE(app.running()) << app.output();
}

// The panel's own files: compressed and revalidated when the browser asks for it, the plain
// bytes when it does not; the generated pages never, whatever the request carries.
TEST_F(ProgramWeb, PanelFilesCompressedAndRevalidatedGeneratedPagesNever) {
  const long port = app.webport();
  const std::string plain = round_trip(port, get("/P/panel.js")).bytes;
  ASSERT_EQ(plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain;
  EXPECT_EQ(plain.find("ETag"), std::string::npos);  // as always: nothing added

  const std::string asks = "Accept-Encoding: gzip, deflate, br\r\n";
  const std::string gz =
      round_trip(port, "GET /P/panel.js HTTP/1.1\r\nHost: x\r\n" + asks + "\r\n").bytes;
  const auto etag = header_value(gz, "ETag");
  ASSERT_TRUE(etag) << gz.substr(0, 300);
  const size_t plain_length = std::stoul(*header_value(plain, "Content-Length"));
  const size_t gz_length = std::stoul(*header_value(gz, "Content-Length"));
  EXPECT_EQ(header_value(gz, "Content-Encoding"), "gzip");
  EXPECT_LT(gz_length, plain_length / 2);

  const std::string again = round_trip(port, "GET /P/panel.js HTTP/1.1\r\n" + asks +
                                                 "If-None-Match: " + *etag + "\r\n\r\n")
                                .bytes;
  EXPECT_EQ(again.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << again;
  EXPECT_EQ(again.substr(again.size() - 4), "\r\n\r\n");

  for (const char* page : {"/P/index.php?cl=dat", "/P/index.php?cl=mkf",
                           "/P/index.php?cl=reg&rn=sq", "/P/index.php?cl=health"}) {
    const std::string r = round_trip(port, std::string("GET ") + page + " HTTP/1.1\r\n" + asks +
                                               "If-None-Match: *\r\n\r\n")
                              .bytes;
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page << r;
    EXPECT_EQ(r.find("Content-Encoding"), std::string::npos) << page;
    EXPECT_EQ(r.find("ETag"), std::string::npos) << page;
  }
}

// The pages for machines say what they are; the program's own pages keep their bytes.
TEST_F(ProgramWeb, PagesForMachinesCarryTheirContentType) {
  const struct {
    const char* page;
    std::optional<std::string> type;
  } cases[] = {
      {"/P/index.php?cl=health", "application/json; charset=utf-8"},
      {"/P/index.php?cl=metrics", "text/plain; version=0.0.4; charset=utf-8"},
      {"/P/index.php?cl=journal", "text/csv; charset=utf-8"},
      {"/P/index.php?cl=dat", std::nullopt},
      {"/P/index.php?cl=mkf", std::nullopt},
      {"/mjnj8419.vum", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string r = round_trip(app.webport(), get(c.page)).bytes;
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.page << r;
    EXPECT_EQ(header_value(r, "Content-Type"), c.type) << c.page;
  }
}

// The body of a page under the secret prefix "P".
std::string page_body(long port, const std::string& selector) {
  const std::string r = round_trip(port, get("/P/index.php?cl=" + selector)).bytes;
  const size_t head_end = r.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : r.substr(head_end + 4);
}

// "°C" in config.ini, saved as UTF-8 or as Windows-1252: the same "°C" in UTF-8 on the health
// page, in the metrics' label and in the journal's alarm row.
TEST(ProgramText, UnitInEitherEncodingOfTheFileComesOutAsUtf8) {
  const std::string degrees_utf8 = "\xc2\xb0\x43";
  for (const std::string& unit : {degrees_utf8, std::string("\xb0\x43")}) {
    SCOPED_TRACE(unit == degrees_utf8 ? "UTF-8 file" : "Windows-1252 file");
    DevSim sim({"--baud", "9600", "--start", "3000"});
    RavelinRun app(sim, "WEBPASS|P\r\nWATCH|200\r\nALARMHI|50\r\nUNIT|" + unit + "\r\n");
    ASSERT_TRUE(wait_until([&] {
      return page_body(app.webport(), "journal").find("ALARM") != std::string::npos;
    })) << app.output();
    const std::string health = page_body(app.webport(), "health");
    EXPECT_NE(health.find("\"unit\":\"" + degrees_utf8 + "\""), std::string::npos) << health;
    const std::string journal = page_body(app.webport(), "journal");
    EXPECT_NE(journal.find(" " + degrees_utf8), std::string::npos) << journal;
    const std::string metrics = page_body(app.webport(), "metrics");
    EXPECT_NE(metrics.find("ravelin_reading{unit=\"" + degrees_utf8 + "\"}"), std::string::npos)
        << metrics;
  }
}

}  // namespace
}  // namespace ravelin

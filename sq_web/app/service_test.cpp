#include "sq_web/app/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravelin {
namespace {

// A service name reaches the service manager, the registry and the service's own command line
// unquoted: only what all three take as it is passes.
TEST(ServiceName, OnlyPlainNamesOfAtMost64Characters) {
  const std::vector<std::string> good = {"ravelin", "ravelin-COM3", "line_2.hall",
                                         std::string(64, 'a')};
  for (const std::string& name : good) EXPECT_EQ(service_name_problem(name), "") << name;
  const std::vector<std::string> bad = {
      "",    std::string(65, 'a'), "two words", "a\\b",
      "a/b", "x\" --dir \"C:\\",   "caf\xE9",   std::string("a\0b", 3)};
  for (const std::string& name : bad) EXPECT_NE(service_name_problem(name), "") << name;
}

}  // namespace
}  // namespace ravelin

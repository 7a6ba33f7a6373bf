#include "sq_web/app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sq_web/app/settings_check.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {
namespace {

using ::testing::ElementsAreArray;

// Parses `args` (after the program's name) and gives what is left in argv.
CommandLine parse(std::vector<std::string> args, std::vector<std::string>* left = nullptr) {
  args.insert(args.begin(), "ravelin");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  CommandLine cl = parse_command_line(argc, argv.data());
  EXPECT_EQ(argv[argc], nullptr);
  if (left) left->assign(argv.begin() + 1, argv.begin() + argc);
  return cl;
}

TEST(CommandLine, OursAreTakenOutAndTheRestStaysInOrderForTheToolkit) {
  std::vector<std::string> left;
  CommandLine cl = parse({"-platform", "offscreen", "--headless", "--dir", "/srv/x", "-x"}, &left);
  EXPECT_TRUE(cl.headless);
  EXPECT_EQ(cl.dir, "/srv/x");
  EXPECT_EQ(cl.error, "");
  EXPECT_THAT(left, ElementsAreArray({"-platform", "offscreen", "-x"}));
  EXPECT_EQ(cl.rest, left);

  EXPECT_EQ(parse({"--dir=/a b"}).dir, "/a b");
  EXPECT_TRUE(parse({"--check"}).check);
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_TRUE(parse({"/?"}).help);  // the Windows way
  EXPECT_EQ(parse({"--check", "--user", "ravelin"}).user, "ravelin");
  EXPECT_EQ(parse({"--user"}).error, "--user needs a user name");
  EXPECT_TRUE(parse({"--version"}).version);
  CommandLine install = parse({"--install-service", "--name", "hall-2", "--dir", "C:\\x"});
  EXPECT_TRUE(install.install_service);
  EXPECT_EQ(install.name, "hall-2");
  EXPECT_EQ(install.dir, "C:\\x");
  EXPECT_TRUE(parse({"--remove-service"}).remove_service);
  EXPECT_TRUE(parse({"--service"}).service);
  for (auto bad : {std::vector<std::string>{"--name"}, {"--name", ""}})
    EXPECT_EQ(parse(bad).error, "--name needs a service name");
  for (auto bad : {std::vector<std::string>{"--dir"}, {"--dir", ""}, {"--dir="}}) {
    EXPECT_EQ(parse(bad).error, "--dir needs a folder");
  }
  CommandLine none = parse({}, &left);
  EXPECT_FALSE(none.help || none.version || none.check || none.headless || none.install_service ||
               none.remove_service || none.service);
  EXPECT_TRUE(left.empty());
}

TEST(CommandLine, HelpNamesEveryOptionAndKeyAndNoSecret) {
  const std::string help = usage_text();
  for (auto o : {"--dir", "--check", "--headless", "--version", "--help"})
    EXPECT_NE(help.find(o), std::string::npos) << o;
  for (const SettingsKey& k : settings_keys()) {
    EXPECT_NE(help.find(std::string("  ") + k.name + " "), std::string::npos) << k.name;
    if (k.secret && *k.default_value) {  // a built-in secret stays out of the help
      EXPECT_EQ(help.find(k.default_value), std::string::npos);
    }
  }
}

// The settings list finds a key by the first name that begins with it: one key that begins
// with another would read the other's line.
TEST(SettingsKeys, NoKeyBeginsWithAnother) {
  for (const SettingsKey& a : settings_keys())
    for (const SettingsKey& b : settings_keys()) {
      if (&a == &b) continue;
      EXPECT_NE(std::string(a.name).rfind(b.name, 0), 0u) << a.name << " begins with " << b.name;
    }
}

// Every read site takes the default and the limits from the table.
TEST(SettingsKeys, ReadsTakeDefaultsAndLimitsFromTheTable) {
  struct Case {
    const char* line;  // "" for none
    const SettingsKey& key;
    long number;
  } cases[] = {
      {"", settings_key("COM"), 1},
      {"", settings_key("WEBPORT"), 80},
      {"", settings_key("TIMEOUT"), 50},
      {"TIMEOUT|-5", settings_key("TIMEOUT"), 0},  // the nearer end
      {"GAP|20000", settings_key("GAP"), kMaxReadGapMs},
      {"GAP|-3", settings_key("GAP"), -3},                // not above 0: the caller's own rule
      {"WEBPORT|70000", settings_key("WEBPORT"), 70000},  // refused by the start, kept here
      {"WATCH|-1", settings_key("WATCH"), 0},
      {"COM|2.9", settings_key("COM"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSOC ini;
    if (*c.line) {
      const std::string line = c.line;
      ini.s(line.substr(0, line.find('|')), line.substr(line.find('|') + 1));
    }
    EXPECT_EQ(read_setting_number(ini, c.key), c.number);
  }
  ASSOC ini;
  EXPECT_EQ(read_setting(ini, settings_key("UNIT")), "%");
  EXPECT_EQ(read_setting(ini, settings_key("MQTTID"), "gw1-COM1"), "gw1-COM1");
  ini.s("MQTTID", std::string());
  EXPECT_EQ(read_setting(ini, settings_key("MQTTID"), "gw1-COM1"), "");  // set, if empty
}

TEST(SettingsCheck, LineEnds) {
  EXPECT_FALSE(has_lf_only_line_ends(""));
  EXPECT_FALSE(has_lf_only_line_ends("COM|1\r\nBAUD|2\r\n"));
  EXPECT_FALSE(has_lf_only_line_ends("COM|1"));
  EXPECT_TRUE(has_lf_only_line_ends("COM|1\nBAUD|2\n"));
  EXPECT_TRUE(has_lf_only_line_ends("\n"));
  EXPECT_TRUE(has_lf_only_line_ends("COM|1\r\nBAUD|2\n"));  // one is enough
}

TEST(ProbeDevice, NamesWhatWouldStopTheOpenWithoutOpening) {
  const std::string file = ::testing::TempDir() + "probe_device_regular_file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  struct Case {
    long port;
    std::string device;
    std::string path;
    std::string problem;  // its beginning
  };
  // The Windows service names COM4 itself and cannot tell a device file from another file
  // without opening it: there only the cases that hold on both are checked.
  const bool windows = probe_device(4, "").path == "\\\\.\\COM4";
  const Case cases[] = {
      {0, "", "", "COM 0 names no port"},
      {-3, "", "", "COM -3 names no port"},
      {1, "/dev/no-such-tty", "/dev/no-such-tty", "does not exist"},
      {1, file, file, "is not a character device"},
      {1, "/dev/null", "/dev/null", ""},  // a character device this user may read and write
      {4, "", "/dev/ttyS3", ""},          // only the path: what stands in its way varies here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (windows && (c.port == 4 || c.device == file || c.device == "/dev/null")) continue;
    DeviceProbe p = probe_device(c.port, c.device);
    EXPECT_EQ(p.path, c.path);
    if (c.port == 4) continue;
    if (c.problem.empty()) {
      EXPECT_EQ(p.problem, "");
    } else {
      EXPECT_EQ(p.problem.substr(0, c.problem.size()), c.problem);
    }
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace ravelin

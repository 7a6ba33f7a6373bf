#include "sq_web/state/process_value.h"

#include <gtest/gtest.h>

#include "sq_web/state/exchange.h"

namespace ravelin {
namespace {

ASSOC ini(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ASSOC a;
  for (auto [k, v] : entries) a.s(k, std::string(v));
  return a;
}

TEST(ProcessScale, DefaultIsPercentOf4096AndScaleMapsRaw0And4095) {
  PanelSettings d = panel_settings(ASSOC());
  EXPECT_EQ(d.unit, "%");
  EXPECT_DOUBLE_EQ(d.scale.value(2048), 50.0);  // the status frame's percent
  EXPECT_DOUBLE_EQ(d.scale.raw(50), 2048);
  EXPECT_EQ(d.scale.decimals(), 2);
  EXPECT_DOUBLE_EQ(d.deadband, 1);

  PanelSettings p = panel_settings(ini({{"SCALE", "-50, 150"}, {"UNIT", "degC"}}));
  EXPECT_TRUE(p.problems.empty());
  EXPECT_EQ(p.unit, "degC");
  EXPECT_DOUBLE_EQ(p.scale.value(0), -50);
  EXPECT_DOUBLE_EQ(p.scale.value(4095), 150);
  EXPECT_DOUBLE_EQ(p.scale.raw(150), 4095);
  EXPECT_DOUBLE_EQ(p.deadband, 2);
  // A falling scale works the same way round.
  PanelSettings f = panel_settings(ini({{"SCALE", "10,0"}}));
  EXPECT_DOUBLE_EQ(f.scale.value(4095), 0);
  EXPECT_DOUBLE_EQ(f.scale.raw(10), 0);
}

TEST(PanelSettings, ValuesThatCannotBeUsedKeepTheirDefaultAndAreNamed) {
  struct Case {
    const char* key;
    const char* value;
    const char* problem;  // the beginning of the one problem line
  } cases[] = {
      {"SCALE", "0", "SCALE \"0\""},
      {"SCALE", "5,5", "SCALE \"5,5\""},
      {"SCALE", "0,10,20", "SCALE \"0,10,20\""},
      {"SCALE", "0,1e999", "SCALE"},
      {"ALARMHI", "80abc", "ALARMHI \"80abc\""},
      {"ALARMLO", "1,5", "ALARMLO \"1,5\""},
      {"DEADBAND", "-1", "DEADBAND \"-1\""},
      {"MODES", "a,b,c,d,e,f,g,h", "MODES names 8"},
  };
  for (const Case& c : cases) {
    PanelSettings p = panel_settings(ini({{c.key, c.value}}));
    ASSERT_EQ(p.problems.size(), 1u) << c.key << "=" << c.value;
    EXPECT_EQ(p.problems[0].rfind(c.problem, 0), 0u) << p.problems[0];
    EXPECT_DOUBLE_EQ(p.scale.value(2048), 50.0);
    EXPECT_FALSE(p.alarm_hi || p.alarm_lo);
  }
  PanelSettings crossed = panel_settings(ini({{"ALARMLO", "80"}, {"ALARMHI", "20"}}));
  EXPECT_EQ(crossed.problems.size(), 1u);
  EXPECT_FALSE(crossed.alarm_lo || crossed.alarm_hi);

  PanelSettings m = panel_settings(ini({{"MODES", " Flow , Set value,,Level"}}));
  EXPECT_EQ(m.modes[0], "Flow");
  EXPECT_EQ(m.modes[1], "Set value");
  EXPECT_EQ(m.modes[2], "");
  EXPECT_EQ(m.modes[3], "Level");
  EXPECT_EQ(m.modes[6], "");
}

TEST(PanelSettings, UnitAndModesFromAUtf8OrAWindows1252File) {
  // The program keeps Windows-1252; a UTF-8 file's texts are taken into it.
  const PanelSettings utf8 = panel_settings(
      ini({{"UNIT", "\xc2\xb0\x43"}, {"MODES", "F\xc3\xbcllstand,m\xc2\xb3/h"}}), true);
  const PanelSettings ansi =
      panel_settings(ini({{"UNIT", "\xb0\x43"}, {"MODES", "F\xfcllstand,m\xb3/h"}}), false);
  for (const PanelSettings& p : {utf8, ansi}) {
    EXPECT_EQ(p.unit, "\xb0\x43");
    EXPECT_EQ(p.modes[0], "F\xfcllstand");
    EXPECT_EQ(p.modes[1], "m\xb3/h");
    EXPECT_TRUE(p.problems.empty());
  }
  const PanelSettings omega = panel_settings(ini({{"UNIT", "k\xce\xa9"}}), true);
  EXPECT_EQ(omega.unit, "k?");
  ASSERT_EQ(omega.problems.size(), 1u);
  EXPECT_NE(omega.problems[0].find("UNIT"), std::string::npos);
}

TEST(StatusAnswer, OnlySAndFourDigitsIsAReading) {
  EXPECT_EQ(status_answer_raw("S=2048"), 2048);
  EXPECT_EQ(status_answer_raw("S=0000"), 0);
  EXPECT_EQ(status_answer_raw("S=4095\r\n"), 4095);
  for (const char* bad : {"", "S=", "S=204", "S=20480", "Q=2048", "S=20x8", "s=2048", "S=-048",
                          "S=4096", "S=9999", "S=2048 "})
    EXPECT_FALSE(status_answer_raw(bad)) << bad;
}

TEST(FixedText, DecimalsWithoutExponentOrMinusZero) {
  EXPECT_EQ(fixed_text(7.3260073, 3), "7.326");
  EXPECT_EQ(fixed_text(-0.0001, 2), "0.00");
  EXPECT_EQ(fixed_text(1e20, 0), "100000000000000000000");
  EXPECT_EQ(fixed_text(-2.5, 1), "-2.5");
}

// One tracker through a sequence of readings: limits 10 and 90, dead band 2.
TEST(AlarmTracker, EntersBeyondALimitAndClearsOnlyPastTheDeadband) {
  AlarmTracker t;
  t.configure(10.0, 90.0, 2.0);
  struct Step {
    double value;
    const char* changes;  // what the reading did
    AlarmKind after;
  } steps[] = {
      {50, "", AlarmKind::none},    {90, "", AlarmKind::none},  // at the limit is not beyond it
      {90.1, "+hi", AlarmKind::hi}, {95, "", AlarmKind::hi},
      {89, "", AlarmKind::hi},       // back inside by less than 2
      {88, "-hi", AlarmKind::none},  // by 2: cleared
      {89.5, "", AlarmKind::none},  {5, "+lo", AlarmKind::lo},
      {11.9, "", AlarmKind::lo},    {99, "-lo+hi", AlarmKind::hi},  // a jump across
      {12, "-hi", AlarmKind::none},
  };
  for (const Step& s : steps) {
    std::string got;
    for (const AlarmChange& c : t.reading(s.value)) {
      got += c.entered ? "+" : "-";
      got += alarm_kind_name(c.kind);
      EXPECT_EQ(c.value, s.value);
    }
    EXPECT_EQ(got, s.changes) << s.value;
    EXPECT_EQ(t.state(), s.after) << s.value;
  }
  // Only one limit set: the other side never alarms.
  t.configure(std::nullopt, 90.0, 0);
  EXPECT_TRUE(t.reading(-1e9).empty());
  EXPECT_EQ(t.reading(90.5).size(), 1u);
  EXPECT_EQ(t.reading(90).size(), 1u);  // no dead band: cleared at the limit
}

// An acknowledgement holds for the alarm the operator saw, once, until that alarm ends.
TEST(AlarmTracker, AcknowledgesTheStandingAlarmOnceUntilItChanges) {
  AlarmTracker t;
  t.configure(10.0, 90.0, 2.0);
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_FALSE(t.acknowledge(AlarmKind::hi, at, "10.0.0.7"));  // no alarm stands
  t.reading(95);
  EXPECT_FALSE(t.acknowledge(AlarmKind::lo, at, "10.0.0.7"));  // not the one that stands
  EXPECT_FALSE(t.acknowledge(AlarmKind::none, at, "10.0.0.7"));
  EXPECT_FALSE(t.acknowledged());
  EXPECT_TRUE(t.acknowledge(AlarmKind::hi, at, "10.0.0.7"));
  EXPECT_FALSE(t.acknowledge(AlarmKind::hi, at, "10.0.0.8"));  // once
  ASSERT_TRUE(t.acknowledged());
  EXPECT_EQ(t.acknowledged()->client, "10.0.0.7");
  EXPECT_EQ(t.acknowledged()->at, at);
  t.reading(96);  // still the same alarm
  EXPECT_TRUE(t.acknowledged());
  t.reading(5);  // across to the low alarm: a new one, not seen yet
  EXPECT_FALSE(t.acknowledged());
  EXPECT_TRUE(t.acknowledge(AlarmKind::lo, at, ""));
  t.reading(50);  // cleared
  EXPECT_FALSE(t.acknowledged());
  t.reading(5);  // the same kind again is a new alarm
  EXPECT_FALSE(t.acknowledged());
  EXPECT_TRUE(t.acknowledge(AlarmKind::lo, at, ""));
  t.configure(10.0, 90.0, 2.0);  // new limits start without an alarm
  EXPECT_FALSE(t.acknowledged());
}

}  // namespace
}  // namespace ravelin

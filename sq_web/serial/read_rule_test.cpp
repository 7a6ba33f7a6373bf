// The read rule against a scripted line on a clock of its own: bytes arrive at set times after
// the send, the device may go at a set time, and every wait moves the clock on instead of
// sleeping. Each case runs twice: with waits that end at the first byte (poll) and with waits
// that end only when the line has been quiet for a gap (COMMTIMEOUTS), so the rule is tested
// as each backend drives it.

#include "sq_web/serial/read_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

namespace ravelin {
namespace {

struct Arrival {
  int at_ms;
  std::string bytes;
};

class ScriptedLine final : public ReadSteps {
 public:
  enum class Waits { first_byte, until_quiet };

  ScriptedLine(Waits waits, std::vector<Arrival> arrivals, int gone_at_ms)
      : waits_(waits), arrivals_(arrivals.begin(), arrivals.end()), gone_at_(gone_at_ms) {}

  int clock_ms() const { return clock_; }
  void run_to(int ms) { clock_ = std::max(clock_, ms); }
  SerialClock::time_point now() const override {
    return start() + std::chrono::milliseconds(clock_);
  }
  static SerialClock::time_point start() {
    return SerialClock::time_point{} + std::chrono::hours(1);
  }

  StepResult take(std::string& got, size_t max_bytes) override {
    collect();
    const size_t n = std::min(line_.size(), max_bytes - got.size());
    got += line_.substr(0, n);
    line_.erase(0, n);
    if (n > 0) return StepResult::some;
    return gone() ? StepResult::gone : StepResult::none;
  }

  StepResult wait(std::string& got, size_t max_bytes, int wait_ms, int gap_ms) override {
    EXPECT_GE(wait_ms, 0);
    if (waits_ == Waits::until_quiet && wait_ms == 0) return take(got, max_bytes);
    const int deadline = clock_ + wait_ms;
    collect();
    if (line_.empty() && !gone()) {
      const int next = next_event();
      if (next > deadline) {
        clock_ = deadline;
        return StepResult::none;
      }
      clock_ = next;
    }
    StepResult r = take(got, max_bytes);
    if (waits_ == Waits::first_byte || r != StepResult::some) return r;
    // Read on while bytes follow within a gap, up to the limit and the deadline.
    for (;;) {
      if (got.size() >= max_bytes) return StepResult::some;
      const int quiet_at = clock_ + gap_ms;
      if (gone_at_ <= std::min(quiet_at, deadline)) {
        clock_ = std::max(clock_, gone_at_);
        return StepResult::gone;
      }
      if (!arrivals_.empty() && arrivals_.front().at_ms <= std::min(quiet_at, deadline)) {
        clock_ = arrivals_.front().at_ms;
        take(got, max_bytes);
        continue;
      }
      if (quiet_at < deadline) {
        clock_ = quiet_at;
        return StepResult::quiet;
      }
      clock_ = deadline;
      return StepResult::some;
    }
  }

 private:
  bool gone() const { return clock_ >= gone_at_; }
  int next_event() const {
    return std::min(arrivals_.empty() ? INT_MAX : arrivals_.front().at_ms, gone_at_);
  }
  void collect() {
    while (!arrivals_.empty() && arrivals_.front().at_ms <= clock_) {
      line_ += arrivals_.front().bytes;
      arrivals_.pop_front();
    }
  }

  Waits waits_;
  std::deque<Arrival> arrivals_;
  int gone_at_;
  std::string line_;  // arrived, not yet read
  int clock_ = 0;     // ms since the send
};

// One read: when it starts, its limit, what it returns and when it returns.
struct Read {
  int at_ms;
  std::optional<std::string> answer;
  int ends_ms;
  size_t max_bytes = 2000;
};

struct Case {
  const char* name;
  int mode;
  std::vector<Arrival> arrivals;
  int gone_at_ms;
  std::vector<Read> reads;
};

constexpr int kTimeout = 100;  // ms, the wait for a first byte after the send
constexpr int kGap = 20;       // ms of quiet that end a read once bytes flow
constexpr int kNever = INT_MAX;

const std::string k2000(2000, 'a');

const Case kCases[] = {
    // An answer there at once ends a gap after its last byte; the read that clears the line
    // next returns at once, although the time-out of the send has not passed.
    {"answer_at_once", 1, {{0, "S=2048\r"}}, kNever, {{0, "S=2048\r", 20}, {20, "", 20}}},
    {"answer_after_a_while", 1, {{30, "S=2048\r"}}, kNever, {{0, "S=2048\r", 50}}},
    // A pause shorter than the gap keeps the answer whole.
    {"pause_shorter_than_gap", 1, {{5, "S=2"}, {17, "048"}}, kNever, {{0, "S=2048", 37}}},
    // A pause longer than the gap ends the read; the rest waits on the line for the next one.
    {"pause_longer_than_gap",
     1,
     {{5, "S=2"}, {40, "048"}},
     kNever,
     {{0, "S=2", 25}, {25, "", 25}, {50, "048", 70}}},
    // A silent device costs the time-out after the send, not more, however late the read starts.
    {"no_answer", 1, {}, kNever, {{0, "", kTimeout}, {kTimeout, "", kTimeout}}},
    {"no_answer_read_late", 1, {}, kNever, {{60, "", kTimeout}}},
    // An answer after the time-out is not waited for; it stays for the read that clears the line.
    {"time_out", 1, {{150, "S=1"}}, kNever, {{0, "", kTimeout}, {200, "S=1", 220}}},
    // Mode 0 never waits for a first byte.
    {"mode_0_does_not_wait", 0, {{30, "S=1"}}, kNever, {{0, "", 0}, {40, "S=1", 60}}},
    // A device that goes mid-answer: the bytes that came, then no value.
    {"gone_mid_answer", 1, {{5, "S=2"}}, 10, {{0, "S=2", 10}, {10, std::nullopt, 10}}},
    {"gone_before_a_byte", 1, {}, 50, {{0, std::nullopt, 50}}},
    {"gone_with_bytes_waiting", 1, {{0, "S=2"}}, 0, {{0, "S=2", 0}, {0, std::nullopt, 0}}},
    // The limit: 2000 characters, the rest stays for the next read; no wait once it is reached.
    {"limit_in_one_piece", 1, {{0, k2000 + "bcd"}}, kNever, {{0, k2000, 0}, {0, "bcd", 20}}},
    {"limit_across_pieces",
     1,
     {{0, std::string(1500, 'a')}, {10, std::string(1000, 'b')}},
     kNever,
     {{0, std::string(1500, 'a') + std::string(500, 'b'), 10}, {10, std::string(500, 'b'), 30}}},
    {"limit_of_nothing", 1, {{0, "S=1"}}, kNever, {{0, "", 0, 0}, {0, "S=1", 20}}},
};

const char* name_of(ScriptedLine::Waits w) {
  return w == ScriptedLine::Waits::first_byte ? "first_byte" : "until_quiet";
}
void PrintTo(ScriptedLine::Waits w, std::ostream* out) { *out << name_of(w); }

class ReadRule : public ::testing::TestWithParam<ScriptedLine::Waits> {};

TEST_P(ReadRule, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedLine line(GetParam(), c.arrivals, c.gone_at_ms);
    ReadState state;
    state.mode = c.mode;
    state.timeout_ms = kTimeout;
    state.sent_at = ScriptedLine::start();
    state.awaiting_answer = true;
    for (const Read& r : c.reads) {
      SCOPED_TRACE("read at " + std::to_string(r.at_ms));
      line.run_to(r.at_ms);
      EXPECT_EQ(read_by_rule(line, state, kGap, r.max_bytes), r.answer);
      EXPECT_EQ(line.clock_ms(), r.ends_ms);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ReadRule,
                         ::testing::Values(ScriptedLine::Waits::first_byte,
                                           ScriptedLine::Waits::until_quiet),
                         [](const auto& tested) {
                           return tested.param == ScriptedLine::Waits::first_byte ? "first_byte"
                                                                                  : "until_quiet";
                         });

// The first read after a send, told what a complete status answer looks like: it ends on the
// byte that completes it, leaves what follows on the line, and keeps the gap rule for anything
// that is not such an answer. `last_byte_ms`: when the rule says the last byte came.
struct EarlyCase {
  const char* name;
  std::vector<Arrival> arrivals;
  std::vector<Read> reads;
  bool early;
  int last_byte_ms;
};

const EarlyCase kEarlyCases[] = {
    {"complete_answer", {{8, "S=2048"}}, {{0, "S=2048", 8}}, true, 8},
    {"pause_inside_shorter_than_gap", {{5, "S=2"}, {17, "048"}}, {{0, "S=2048", 17}}, true, 17},
    // What follows a complete answer is not part of it; the next read finds it.
    {"stray_byte_after", {{8, "S=2048"}, {12, "X"}}, {{0, "S=2048", 8}, {12, "X", 32}}, true, 8},
    {"stray_byte_in_the_same_piece", {{8, "S=2048X"}}, {{0, "S=2048", 8}, {8, "X", 28}}, true, 8},
    // Six bytes that are not the answer: the gap decides, as without a known answer.
    {"not_the_answer", {{8, "S=20a8"}}, {{0, "S=20a8", 28}}, false, 8},
    {"pause_longer_than_gap", {{5, "S=2"}, {40, "048"}}, {{0, "S=2", 25}}, false, 5},
};

TEST_P(ReadRule, EndsOnACompleteAnswer) {
  for (const EarlyCase& c : kEarlyCases) {
    SCOPED_TRACE(c.name);
    ScriptedLine line(GetParam(), c.arrivals, kNever);
    ReadState state;
    state.mode = 1;
    state.timeout_ms = kTimeout;
    state.sent_at = ScriptedLine::start();
    state.awaiting_answer = true;
    state.expected = {6, [](std::string_view a) {
                        return a.size() == 6 && a.substr(0, 2) == "S=" &&
                               a.find_first_not_of("0123456789", 2) == std::string_view::npos;
                      }};
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const Read& r = c.reads[i];
      SCOPED_TRACE("read at " + std::to_string(r.at_ms));
      line.run_to(r.at_ms);
      EXPECT_EQ(read_by_rule(line, state, kGap, r.max_bytes), r.answer);
      EXPECT_EQ(line.clock_ms(), r.ends_ms);
      if (i > 0) continue;
      EXPECT_EQ(state.ended_early, c.early);
      ASSERT_TRUE(state.last_byte_at);
      EXPECT_EQ(*state.last_byte_at - ScriptedLine::start(),
                std::chrono::milliseconds(c.last_byte_ms));
    }
    // The expected answer was for that one read only.
    EXPECT_FALSE(state.expected.complete);
  }
}

TEST(ReadRule, RemainingRoundsUpAndStopsAtZero) {
  const auto t = ScriptedLine::start();
  EXPECT_EQ(remaining_ms(t + std::chrono::microseconds(1500), t), 2);
  EXPECT_EQ(remaining_ms(t, t), 0);
  EXPECT_EQ(remaining_ms(t - std::chrono::seconds(5), t), 0);
}

}  // namespace
}  // namespace ravelin

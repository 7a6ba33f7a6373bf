// The port health's state machine, its counters and the background reopen, driven by hand.

#include "sq_web/state/port_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sq_web/state/module.h"
#include "sq_web/state/testing/fake_toolkit.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;

// Builds a finished exchange with a fixed 29 ms duration; its check stays at Exchange's default,
// and judged below sets it from judge_answer.
Exchange ex(std::string command, std::string answer, Origin origin = Origin::web) {
  Exchange e;
  e.origin = origin;
  e.command = std::move(command);
  e.answer = std::move(answer);
  e.duration = 29ms;
  return e;
}

// Polls up to 1000 times at 5 ms, about five seconds, then checks once more. A condition the
// monitor thread never meets fails the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The announcer may run on the monitor thread, for instance when a reopen hook calls reopened(),
// so the lines are kept under their own mutex.
class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    h.set_announcer([this](const std::string& line) {
      std::lock_guard lk(mu);
      said.push_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return said;
  }
  std::mutex mu;
  std::vector<std::string> said;
  PortHealth h;
};

// Trace: the first fitting answer gives answering; the third empty exchange gives silent
// (kSilentAfter). A fourth stays silent with no new line, and any answer gives answering again.
// That makes 6 exchanges, 4 of them empty.
TEST_F(Health, AnsweringSilentAndBackWithCounters) {
  EXPECT_EQ(h.state(), PortState::closed);
  h.opened(1, "/dev/pts/9", {});
  EXPECT_EQ(h.state(), PortState::open);
  h.exchanged(ex("S=????", "S=2048", Origin::poll));
  EXPECT_EQ(h.state(), PortState::answering);
  h.exchanged(ex("Q=1", ""));
  h.exchanged(ex("Q=2", ""));
  EXPECT_EQ(h.state(), PortState::answering);  // two in a row are not yet silence
  h.exchanged(ex("Q=3", ""));
  EXPECT_EQ(h.state(), PortState::silent);
  h.exchanged(ex("Q=4", ""));
  h.exchanged(ex("Q=5", "Q=5"));
  EXPECT_EQ(h.state(), PortState::answering);

  PortHealthView v = h.view();
  EXPECT_EQ(v.port, 1);
  EXPECT_EQ(v.device, "/dev/pts/9");
  EXPECT_EQ(v.exchanges, 6u);
  EXPECT_EQ(v.empty_answers, 4u);
  EXPECT_EQ(v.reading, "S=2048");  // status polls only
  ASSERT_TRUE(v.last);
  EXPECT_EQ(v.last->command, "Q=5");
  EXPECT_TRUE(v.last_answer_at);
  // Only open, silent and the return are told; open to answering and silent staying silent add no
  // line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"COM1 open: /dev/pts/9",
                                               "COM1 silent: no answer to the last 3 commands",
                                               "COM1 answering again"}));
}

// Events that do not fit the current state are ignored: lost and reopened on a closed port, and
// empty exchanges that would otherwise make it silent.
TEST_F(Health, EventsThatDoNotApplyChangeNothing) {
  h.lost("gone");  // never opened
  h.reopened();
  h.exchanged(ex("Q=1", ""));
  h.exchanged(ex("Q=1", ""));
  h.exchanged(ex("Q=1", ""));
  EXPECT_EQ(h.state(), PortState::closed);
  EXPECT_FALSE(h.view().last_answer_at);
  EXPECT_TRUE(lines().empty());
  // Empty hooks: a loss would start no retry.
  h.opened(2, "d", {});
  h.reopened();  // not lost
  EXPECT_EQ(h.view().reopens, 0u);
  h.closed();
  // Already closed: no second line.
  h.closed();
  EXPECT_EQ(lines(), (std::vector<std::string>{"COM2 open: d", "COM2 closed"}));
}

// The identity hook stands for the file behind the path. While it is "" nothing is tried; a name
// other than the one at the open makes the retry try at once.
TEST_F(Health, LostRetriesAtOnceWhenTheDeviceReturnsBehindThePath) {
  std::atomic<int> attempts{0};
  std::atomic<bool> device_back{false};
  std::mutex id_mu;
  std::string id = "pts/3";
  auto set_id = [&](std::string s) {
    std::lock_guard lk(id_mu);
    id = std::move(s);
  };
  ReopenHooks hooks;
  hooks.identity = [&] {
    std::lock_guard lk(id_mu);
    return id;
  };
  hooks.attempt = [&] {
    ++attempts;
    if (!device_back) return false;
    // The attempt calls reopened() itself before reporting success, as ReopenHooks requires.
    h.reopened();
    return true;
  };
  h.opened(1, "/tmp/link", hooks);
  h.exchanged(ex("S=????", "S=0001", Origin::poll));
  h.lost("device hung up");
  EXPECT_EQ(h.state(), PortState::lost);
  h.lost("again");  // already lost: no second retry, no second line

  set_id("");  // the device has gone from the path: nothing to try
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts, 0);
  // Set before the identity changes, so the attempt that the new name wakes is the one that
  // succeeds.
  device_back = true;
  set_id("pts/4");  // back behind the same path
  ASSERT_TRUE(eventually([&] { return h.state() == PortState::open; }));
  // A single attempt: the one woken by pts/4 found the device back.
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(h.view().reopens, 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"COM1 open: /tmp/link", "COM1 lost: device hung up",
                                               "COM1 back"}));

  // Lost a second time: the former retry has ended and a new one starts.
  h.lost("device hung up");
  // pts/5 differs from the name seen at the reopen. eventually's five seconds also cover the
  // one-second first back-off step.
  set_id("");
  set_id("pts/5");
  ASSERT_TRUE(eventually([&] { return h.view().reopens == 2u; }));
}

// Without an identity hook, the retry waits out the back-off (kFirstRetry, one second). The
// attempt always fails, and after closed() the count must stop growing.
TEST_F(Health, RetriesOnTheBackOffWithoutAnIdentityAndStopsWhenClosed) {
  std::atomic<int> attempts{0};
  ReopenHooks hooks;
  hooks.attempt = [&] {
    ++attempts;
    return false;
  };
  h.opened(1, "COM1", hooks);
  h.lost("device removed");
  ASSERT_TRUE(eventually([&] { return attempts >= 1; }));  // about a second later
  h.closed();
  const int after_close = attempts;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attempts, after_close);
  EXPECT_EQ(h.state(), PortState::closed);
}

// A status poll fits only as "S=" and four digits up to 4095, followed by at most a line end or a
// NUL; a set command fits only its exact echo. An empty answer, or a command with no known answer,
// gives none.
TEST(AnswerCheck, EachCommandGetsTheAnswerItExpects) {
  struct Case {
    const char* command;
    std::string answer;
    AnswerCheck check;
  } cases[] = {
      {"S=????", "S=2048", AnswerCheck::fits},
      {"S=????", "S=0000", AnswerCheck::fits},
      {"S=????", "", AnswerCheck::none},
      {"S=????", "S=20", AnswerCheck::bad},          // cut short
      {"S=????", "S=2", AnswerCheck::bad},           // a split answer's first half
      {"S=????", "048", AnswerCheck::bad},           // ... and its second
      {"S=????", "Q=0077", AnswerCheck::bad},        // a late echo of the set command
      {"S=????", "S=2048S=2048", AnswerCheck::bad},  // two answers run together
      {"S=????", "S=20x8", AnswerCheck::bad},
      {"S=????", "S=2048\r\n", AnswerCheck::fits},  // line ends after a complete answer
      {"S=????", "S=2048\n", AnswerCheck::fits},
      {"S=????", std::string("S=2048\0", 7), AnswerCheck::fits},
      {"S=????", "S=2048\r\nx", AnswerCheck::bad},  // anything else after it is not
      {"S=????", "\r\nS=2048", AnswerCheck::bad},
      {"S=????", "\r\n", AnswerCheck::bad},
      {"S=????", "S=4095", AnswerCheck::fits},
      {"S=????", "S=4096", AnswerCheck::bad},  // beyond twelve bits: a fault code
      {"S=????", "S=9999", AnswerCheck::bad},
      {"Q=0077", "Q=0077\r\n", AnswerCheck::fits},
      {"S=????", "\x80\xf3\xa1\xff\xe0\x91", AnswerCheck::bad},  // a wrong baud rate
      {"Q=0077", "Q=0077", AnswerCheck::fits},
      {"Q=0077", "Q=0078", AnswerCheck::bad},
      {"H=4000", "Q=4000", AnswerCheck::bad},
      {"H=4000", "H=4000", AnswerCheck::fits},
      {"Q=0077", "", AnswerCheck::none},
      {"X", "?", AnswerCheck::none},  // nobody knows what it answers
      {"", "S=2048", AnswerCheck::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_answer(c.command, c.answer), c.check) << c.command << " / " << c.answer;
  // A bad answer says why.
  EXPECT_EQ(judge("S=????", "S=9999").reason, "range");
  // The right length with a non-digit inside fails on its form.
  EXPECT_EQ(judge("S=????", "S=20x8").reason, "form");
  EXPECT_EQ(judge("Q=0077", "Q=0078").reason, "echo");
  EXPECT_EQ(judge("S=????", "S=2048").reason, "");
}

// Sets the check the way judge_answer would for a real exchange, and marks it a poll by default.
Exchange judged(std::string command, std::string answer, Origin origin = Origin::poll) {
  Exchange e = ex(command, answer, origin);
  e.check = judge_answer(e.command, e.answer);
  return e;
}

TEST_F(Health, BadAnswersAreNoReadingAndThreeInARowAreGarbled) {
  std::vector<std::pair<std::string, std::string>> events;
  h.set_event_listener([&](std::string_view event, const std::string& line) {
    std::lock_guard lk(mu);
    events.emplace_back(event, line);
  });
  h.opened(1, "d", {});
  h.exchanged(judged("S=????", "S=2048"));
  // Kept to show that the bad answers below leave last_answer_at where it was.
  const auto good_at = h.view().last_answer_at;
  h.exchanged(judged("S=????", "S=20"));
  h.exchanged(judged("S=????", "Q=0077"));
  EXPECT_EQ(h.state(), PortState::answering);
  // The third bad answer in a row gives garbled. None of the three counts as empty, and none
  // becomes the reading.
  h.exchanged(judged("S=????", "\x91\xf0"));
  EXPECT_EQ(h.state(), PortState::garbled);
  PortHealthView v = h.view();
  EXPECT_EQ(v.bad_answers, 3u);
  EXPECT_EQ(v.empty_answers, 0u);
  EXPECT_EQ(v.reading, "S=2048");  // never a bad answer
  EXPECT_EQ(v.last_answer_at, good_at);
  h.exchanged(judged("S=????", "S=1024"));
  EXPECT_EQ(h.state(), PortState::answering);
  EXPECT_EQ(h.view().reading, "S=1024");
  // A bad answer between two others breaks a run of silence, and the reverse.
  for (const char* a : {"", "", "x", "", "", "S=1"}) h.exchanged(judged("S=????", a));
  // Trace: two empty, then bad "x" ends the silent run; two more empty, then "S=1", which is bad
  // as it is cut short. No run reaches three, so the state stays answering.
  EXPECT_EQ(h.state(), PortState::answering);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"COM1 open: d",
                                      "COM1 garbled: the last 3 answers did not fit their commands",
                                      "COM1 answering again"}));
  std::lock_guard lk(mu);
  // The listener got the same three changes as the lines, the first being "open".
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].first, "garbled");
  EXPECT_EQ(events[2].first, "answering again");
}

TEST_F(Health, SetValueIsConfirmedByItsEchoAndNotAfterAReopen) {
  ReopenHooks hooks;
  hooks.attempt = [] { return false; };
  h.opened(1, "d", hooks);
  // The echo confirms the set value at once.
  h.exchanged(judged("Q=2480", "Q=2480", Origin::web));
  PortHealthView v = h.view();
  EXPECT_EQ(v.set_command, "Q=2480");
  EXPECT_TRUE(v.set_confirmed);
  h.exchanged(judged("Q=0077", "", Origin::web));  // pending
  v = h.view();
  EXPECT_EQ(v.set_command, "Q=0077");
  EXPECT_FALSE(v.set_confirmed);
  // An unanswered set command replaces set_command but keeps the last confirmed one.
  EXPECT_EQ(v.confirmed_set, "Q=2480");
  h.exchanged(judged("Q=0077", "Q=0077", Origin::web));
  EXPECT_TRUE(h.view().set_confirmed);
  h.lost("device hung up");
  // Sent while lost: it becomes set_command, unconfirmed, and confirmed_set is untouched.
  h.exchanged(judged("Q=1111", "", Origin::web));  // sent while lost
  EXPECT_FALSE(h.view().set_confirmed);
  EXPECT_EQ(h.view().confirmed_set, "Q=0077");
  h.reopened();
  // The device now behind the port may hold anything until it echoes a set command again.
  EXPECT_FALSE(h.view().set_confirmed);
  // Any origin's echo confirms, a resend included.
  h.exchanged(judged("Q=0077", "Q=0077", Origin::resend));
  EXPECT_TRUE(h.view().set_confirmed);
  // Stops the background retry that lost() started with an attempt that never succeeds.
  h.closed();
}

// Inside the module, each change line is appended to the message log with CRLF. Port events become
// PORT rows: the event word as the command and the line as the answer.
TEST(HealthInModule, ChangesGoToTheMessageLog) {
  ScopedModule m;
  Journal j;
  FakeToolkit tk(j);
  m->toolkit = &tk;
  m->health.opened(1, "/dev/pts/9", {});
  // A log line already in place shows that the change is appended after it.
  m->log.set("WEB: S=????\r\n");
  m->health.lost("device hung up");
  EXPECT_EQ(m->log.text(), "WEB: S=????\r\nCOM1 lost: device hung up\r\n");
  // Port events reach the module's port-event observers as PORT rows.
  std::vector<Exchange> rows;
  m->port_events.add([&](const Exchange& e) { rows.push_back(e); });
  m->health.reopened();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, Origin::port);
  EXPECT_EQ(rows[0].command, "back");
  EXPECT_EQ(rows[0].answer, "COM1 back");
  // Exchanges reach the health through the module's observers.
  m->exchanges.notify(ex("S=????", ""));
  EXPECT_EQ(m->health.view().exchanges, 1u);
}

}  // namespace
}  // namespace ravelin

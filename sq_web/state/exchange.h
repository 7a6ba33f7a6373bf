#pragma once
// One exchange with the device as the serial link saw it, and who asked for it. The serial link
// hands each finished exchange to the observers registered on the module (port health, journal).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin {

// Who sent the command: start-up, the SET button, a web command, a status poll, the program's
// own poll (WATCH), the set value sent again after a reopen (RESEND), a set value from the MQTT
// broker (MQTT). `port` and `alarm` are no
// exchange: a port event (lost, back, ...; `command` is the event, `answer` the line the message
// log got), and the journal's row for a reading that entered or left its alarm limits.
enum class Origin { start, loc, web, poll, watch, resend, port, alarm, mqtt };

// "START", "LOC", "WEB", "POLL", "WATCH", "RESEND", "PORT", "ALARM", "MQTT".
std::string_view origin_name(Origin origin);

// How an answer fits the command it answers. `none`: not judged (no answer came, or nobody knows
// what the command's answer looks like).
enum class AnswerCheck { none, fits, bad };

// "", "ok", "bad".
std::string_view check_name(AnswerCheck check);

// The highest reading a device gives (twelve bits); a status answer above it is a fault code.
inline constexpr int kReadingMax = 4095;

// An answer's judgement and, for a bad one, why: "range" (a reading above kReadingMax), "form"
// (not what the command's answer looks like), "echo" (a set command not echoed as sent).
struct AnswerJudgement {
  AnswerCheck check = AnswerCheck::none;
  std::string_view reason;  // "" unless bad
};

// Judges `answer` against what `command` expects: "S=????" expects "S=" and four digits (the
// reading the status frame takes from characters 3 to 6) no higher than kReadingMax; "Q=..." and
// "H=..." are echoed by the device, so the answer must be the command itself. CR, LF and NUL
// after a complete answer end a line on many devices and are allowed. Anything else, and an
// empty answer, is not judged.
AnswerJudgement judge(std::string_view command, std::string_view answer);
inline AnswerCheck judge_answer(std::string_view command, std::string_view answer) {
  return judge(command, answer).check;
}

// The reading of a status answer that fits ("S=2048", "S=2048\r\n"); none for any other answer.
std::optional<int> status_answer_raw(std::string_view answer);

// The status poll's command.
inline constexpr std::string_view kStatusQuery = "S=????";

struct Exchange {
  Origin origin = Origin::web;
  std::string client;   // the web client's address for WEB and POLL; "" otherwise
  std::string command;  // as it went out
  std::string answer;   // the raw answer, "" when none came
  std::chrono::system_clock::time_point at;  // when the exchange began
  std::chrono::microseconds duration{0};     // from the start of the exchange to its answer
  AnswerCheck check = AnswerCheck::none;     // whether the answer fits the command
  // When the answer's last byte arrived; none when no answer came.
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  // An answer that ended as soon as it was complete: the line is watched for one gap after it,
  // until this moment; a byte in that window makes the answer bad after the fact. None when the
  // read waited for the quiet gap itself.
  std::optional<std::chrono::steady_clock::time_point> settles_at;
  // What arrived in that window, when the exchange is told again (ExchangeObservers::revise).
  std::string tail;
  std::string_view check_reason;  // why a bad answer is bad (AnswerJudgement)
};

// Whether `tail`, arriving right after a complete answer, is only line ends (CR, LF, NUL), which
// a device may add to an answer; anything else makes the answer bad after the fact.
bool tail_is_line_end(std::string_view tail);

// Observers of finished exchanges. Each is called on the exchanging thread while the exchange
// lock is still held, in the order the exchanges happened: it must be quick and must not start
// an exchange itself.
class ExchangeObservers {
 public:
  using Observer = std::function<void(const Exchange&)>;
  // `last`: called after every other observer (the port health, so that the exchange reaches
  // the journal before the port event it causes).
  void add(Observer observer, bool last = false);
  void notify(const Exchange& exchange) const;
  // Told when a finished exchange is told again: its answer ended early and bytes came in its
  // window (`tail`); `check` is bad unless they were only line ends. Same thread and lock rules.
  void add_revision(Observer observer);
  void revise(const Exchange& exchange) const;

 private:
  mutable std::mutex mu_;
  std::vector<Observer> observers_;
  std::vector<Observer> last_;
  std::vector<Observer> revisions_;
};

// The address of the web client this thread is serving ("" on other threads). The connection
// thread sets it for the length of a request so that exchanges can name their client.
class ClientScope {
 public:
  explicit ClientScope(std::string address);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;
  static const std::string& current();

 private:
  std::string previous_;
};

}  // namespace ravelin

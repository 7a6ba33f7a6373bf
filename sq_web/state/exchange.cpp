/*
 * Names the origins and answer checks, judges a device answer against the command it answers, and
 * fans finished exchanges out to observers. judge strips trailing CR, LF and NUL before checking
 * the form, and status_answer_raw relies on judge_answer before it parses. ExchangeObservers
 * copies its lists under the mutex and calls the copies outside it. ClientScope keeps the current
 * client address in a thread-local string, and each scope restores the previous address when it
 * ends, so scopes can nest.
 */
#include "sq_web/state/exchange.h"

#include <utility>

namespace ravelin {

namespace {
// One string per thread; empty until a ClientScope on that thread sets it.
thread_local std::string t_client;
}  // namespace

std::string_view origin_name(Origin origin) {
  switch (origin) {
    case Origin::start:
      return "START";
    case Origin::loc:
      return "LOC";
    case Origin::web:
      return "WEB";
    case Origin::poll:
      return "POLL";
    case Origin::watch:
      return "WATCH";
    case Origin::resend:
      return "RESEND";
    case Origin::port:
      return "PORT";
    case Origin::mqtt:
      return "MQTT";
    case Origin::alarm:
      return "ALARM";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "WEB";
}

std::string_view check_name(AnswerCheck check) {
  switch (check) {
    case AnswerCheck::none:
      return "";
    case AnswerCheck::fits:
      return "ok";
    case AnswerCheck::bad:
      return "bad";
  }
  return "";
}

namespace {

// `answer` without the CR, LF and NUL bytes that end it.
std::string_view without_terminators(std::string_view answer) {
  // The length 3 keeps the NUL in the set, which a plain literal would drop. "S=2048\r\n" gives
  // end 5 and "S=2048"; an answer of only terminators gives npos and an empty view.
  const size_t end = answer.find_last_not_of(std::string_view("\r\n\0", 3));
  return end == std::string_view::npos ? std::string_view() : answer.substr(0, end + 1);
}

}  // namespace

AnswerJudgement judge(std::string_view command, std::string_view answer) {
  if (answer.empty()) return {};
  const std::string_view body = without_terminators(answer);
  if (command == kStatusQuery) {
    // "S=2048" passes; "S=20" and "S=20a8" fail as "form".
    const bool formed = body.size() == 6 && body.substr(0, 2) == "S=" &&
                        body.find_first_not_of("0123456789", 2) == std::string_view::npos;
    if (!formed) return {AnswerCheck::bad, "form"};
    if (std::stoi(std::string(body.substr(2))) > kReadingMax) return {AnswerCheck::bad, "range"};
    return {AnswerCheck::fits, ""};
  }
  // After terminators are stripped, "Q=0077\r" fits the command "Q=0077"; "Q=0078" is "echo".
  if (command.size() >= 2 && (command[0] == 'Q' || command[0] == 'H') && command[1] == '=')
    return body == command ? AnswerJudgement{AnswerCheck::fits, ""}
                           : AnswerJudgement{AnswerCheck::bad, "echo"};
  return {};
}

std::optional<int> status_answer_raw(std::string_view answer) {
  if (judge_answer(kStatusQuery, answer) != AnswerCheck::fits) return std::nullopt;
  // A fitting answer has "S=" and four digits at its front, because terminators only trail, so
  // characters 2 to 5 of the raw answer are the reading.
  return std::stoi(std::string(answer.substr(2, 4)));
}

bool tail_is_line_end(std::string_view tail) {
  return tail.find_first_not_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void ExchangeObservers::add_revision(Observer observer) {
  std::lock_guard lk(mu_);
  revisions_.push_back(std::move(observer));
}

void ExchangeObservers::revise(const Exchange& exchange) const {
  std::vector<Observer> copy;
  {
    std::lock_guard lk(mu_);
    copy = revisions_;
  }
  // Observers run outside the lock, so one may register another without deadlocking.
  for (const Observer& o : copy) o(exchange);
}

void ExchangeObservers::add(Observer observer, bool last) {
  std::lock_guard lk(mu_);
  (last ? last_ : observers_).push_back(std::move(observer));
}

void ExchangeObservers::notify(const Exchange& exchange) const {
  std::vector<Observer> copy;
  {
    std::lock_guard lk(mu_);
    copy = observers_;
    // The `last_` observers are appended, so they run after every observer in `observers_`.
    copy.insert(copy.end(), last_.begin(), last_.end());
  }
  for (const Observer& o : copy) o(exchange);
}

ClientScope::ClientScope(std::string address)
    : previous_(std::exchange(t_client, std::move(address))) {}

ClientScope::~ClientScope() { t_client = std::move(previous_); }

const std::string& ClientScope::current() { return t_client; }

}  // namespace ravelin

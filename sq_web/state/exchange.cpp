#include "sq_web/state/exchange.h"

#include <utility>

namespace ravelin {

namespace {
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

AnswerCheck judge_answer(std::string_view command, std::string_view answer) {
  if (answer.empty()) return AnswerCheck::none;
  if (command == kStatusQuery) {
    const bool fits = answer.size() == 6 && answer.substr(0, 2) == "S=" &&
                      answer.find_first_not_of("0123456789", 2) == std::string_view::npos;
    return fits ? AnswerCheck::fits : AnswerCheck::bad;
  }
  if (command.size() >= 2 && (command[0] == 'Q' || command[0] == 'H') && command[1] == '=')
    return answer == command ? AnswerCheck::fits : AnswerCheck::bad;
  return AnswerCheck::none;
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
    copy.insert(copy.end(), last_.begin(), last_.end());
  }
  for (const Observer& o : copy) o(exchange);
}

ClientScope::ClientScope(std::string address)
    : previous_(std::exchange(t_client, std::move(address))) {}

ClientScope::~ClientScope() { t_client = std::move(previous_); }

const std::string& ClientScope::current() { return t_client; }

}  // namespace ravelin

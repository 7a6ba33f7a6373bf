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
    case Origin::alarm:
      return "ALARM";
  }
  return "WEB";
}

void ExchangeObservers::add(Observer observer) {
  std::lock_guard lk(mu_);
  observers_.push_back(std::move(observer));
}

void ExchangeObservers::notify(const Exchange& exchange) const {
  std::vector<Observer> copy;
  {
    std::lock_guard lk(mu_);
    copy = observers_;
  }
  for (const Observer& o : copy) o(exchange);
}

ClientScope::ClientScope(std::string address)
    : previous_(std::exchange(t_client, std::move(address))) {}

ClientScope::~ClientScope() { t_client = std::move(previous_); }

const std::string& ClientScope::current() { return t_client; }

}  // namespace ravelin

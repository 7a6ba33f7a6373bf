#pragma once
// The name rule of ASSOC in its plainest form, for tests and the fuzzer: a list searched from the
// front for the first name that begins with the sought one. The real list must give the same
// results whatever index it keeps.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravelin::test {

class PlainAssoc {
 public:
  void s(std::string_view name, std::string value) {
    if (auto* e = find(name)) {
      e->second = std::move(value);
    } else {
      entries_.emplace_back(std::string(name), std::move(value));
    }
  }
  std::string r(std::string_view name, const std::string& dflt) const {
    for (const auto& e : entries_)
      if (std::string_view(e.first).starts_with(name)) return e.second;
    return dflt;
  }
  void ad(std::string_view name, const std::string& value) {
    if (auto* e = find(name)) {
      e->second += " | " + value;
    } else {
      entries_.emplace_back(std::string(name), value);
    }
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::pair<std::string, std::string>* find(std::string_view name) {
    for (auto& e : entries_)
      if (std::string_view(e.first).starts_with(name)) return &e;
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace ravelin::test

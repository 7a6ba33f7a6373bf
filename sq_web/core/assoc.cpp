/*
 * Implements the ordered name/value list whose lookups take the first entry whose name begins with
 * the sought one. Below kIndexFrom entries find_name scans the names in order; from then on it
 * feeds every name not yet indexed into a NamePrefixIndex and asks that instead. The index is a
 * byte trie kept as one open-addressing table of edges, each node remembering the first entry that
 * passed through it, so its answer equals the scan's. s, r, ad, n, dump and arr take the list's
 * mutex before touching the entries, and find_name expects it held. The settings-file reader and
 * writer go through s and arr.
 */
#include "sq_web/core/assoc.h"

#include "sq_web/core/files.h"
#include "sq_web/core/text.h"

namespace ravelin {

namespace {

// A stored name matches when it begins with the sought one; the empty name matches anything.
bool name_matches(std::string_view stored, std::string_view sought) {
  return stored.starts_with(sought);
}

bool value_matches(const Value& stored, const Value& sought) {
  if (stored.index() != sought.index()) return false;
  if (const auto* s = std::get_if<std::string>(&stored)) {
    return name_matches(*s, std::get<std::string>(sought));
  }
  return stored == sought;
}

}  // namespace

// The key is multiplied to spread it, shifted right by 20 and masked, which works because the size
// is always 64 doubled; probing steps to the next slot with wrap-around and ends because add keeps
// the table at most half full. No real key equals kFree, since a 32-bit node shifted by 8 stays
// under 2^40.
std::size_t NamePrefixIndex::slot_of(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  while (slots_[at].key != kFree && slots_[at].key != key) at = (at + 1) & mask;
  return at;
}

void NamePrefixIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Slots move because their place depends on the mask; child numbers stay, so first_ stays valid.
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  for (const Slot& s : old)
    if (s.key != kFree) slots_[slot_of(s.key)] = s;
}

void NamePrefixIndex::add(std::string_view name, int k) {
  // Counts the names fed, so find_name knows where to resume.
  ++names_;
  if (first_.empty()) first_.push_back(k);  // the root: the empty name finds the first entry
  std::uint64_t node = 0;
  for (unsigned char b : name) {
    // Grows before a possible new edge, keeping the edges at most half the slots.
    if (2 * (edges_ + 1) > slots_.size()) grow();
    const std::uint64_t key = node << 8 | b;
    Slot& slot = slots_[slot_of(key)];
    // An edge seen before keeps its earlier entry: after "sw" as entry 0 and "sq" as entry 1, the
    // edge for 's' still leads to entry 0, while the new node after "sq" starts with 1.
    if (slot.key == kFree) {
      // Names come in entry order: the first one through a node stays its first.
      slot = Slot{key, static_cast<std::uint32_t>(first_.size())};
      ++edges_;
      first_.push_back(k);
    }
    node = slot.child;
  }
}

int NamePrefixIndex::first(std::string_view prefix) const {
  if (first_.empty()) return -1;
  std::uint64_t node = 0;
  for (unsigned char b : prefix) {
    if (slots_.empty()) return -1;
    const Slot& slot = slots_[slot_of(node << 8 | b)];
    // A missing edge means no added name begins with the prefix.
    if (slot.key == kFree) return -1;
    node = slot.child;
  }
  return first_[node];
}

void NamePrefixIndex::clear() {
  slots_ = {};
  edges_ = 0;
  first_ = {};
  names_ = 0;
}

// The index is not copied; with names() at 0 the first indexed lookup rebuilds it. Only other is
// locked, as this list is not yet shared.
ASSOC::ASSOC(const ASSOC& other) {
  std::lock_guard lock(other.mu_);
  aNamen = other.aNamen;
  aWerte = other.aWerte;
}

ASSOC::ASSOC(ASSOC&& other) noexcept {
  std::lock_guard lock(other.mu_);
  take_from(other);
}

ASSOC& ASSOC::operator=(ASSOC&& other) noexcept {
  // Returns before locking, as locking the same std::mutex twice is undefined; scoped_lock takes
  // both without an order that could deadlock.
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  take_from(other);
  return *this;
}

void ASSOC::take_from(ASSOC& other) noexcept {
  aNamen = std::move(other.aNamen);
  aWerte = std::move(other.aWerte);
  index_ = std::move(other.index_);
  // Leaves other a valid empty list whose index agrees with its names, which find_name relies on.
  other.aNamen.clear();
  other.aWerte.clear();
  other.index_.clear();
}

ASSOC& ASSOC::operator=(const ASSOC& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  aNamen = other.aNamen;
  aWerte = other.aWerte;
  index_.clear();  // built again when needed
  return *this;
}

void ASSOC::init() {
  std::lock_guard lock(mu_);
  aNamen = {};
  aWerte = {};
  index_.clear();
}

int ASSOC::find_name(std::string_view name) const {
  if (aNamen.size() < kIndexFrom) {
    for (size_t k = 0; k < aNamen.size(); ++k) {
      if (name_matches(aNamen[k], name)) return static_cast<int>(k);
    }
    return -1;
  }
  // s and ad append names without touching the index, so every name appended since the last lookup
  // is fed in first; names leave only all at once, together with the index.
  for (size_t k = index_.names(); k < aNamen.size(); ++k)
    index_.add(aNamen[k], static_cast<int>(k));
  return index_.first(name);
}

ASSOC& ASSOC::s(std::string_view name, Value wert) {
  std::lock_guard lock(mu_);
  // Matching is by prefix, so setting "set" where "settings" already exists overwrites that entry
  // instead of adding one.
  int k = find_name(name);
  if (k >= 0) {
    aWerte[k] = std::move(wert);
  } else {
    aNamen.emplace_back(name);
    aWerte.push_back(std::move(wert));
  }
  return *this;
}

Value ASSOC::r(std::string_view name, Value wert) const {
  std::lock_guard lock(mu_);
  int k = find_name(name);
  return k >= 0 ? aWerte[k] : wert;
}

std::string ASSOC::r(std::string_view name, const std::string& wert) const {
  std::lock_guard lock(mu_);
  int k = find_name(name);
  return k >= 0 ? value_text(aWerte[k]) : wert;
}

std::string ASSOC::r(std::string_view name, const char* wert) const {
  return r(name, std::string(wert ? wert : ""));
}

std::string ASSOC::n(const Value& value_sought, std::string_view dflt) const {
  std::lock_guard lock(mu_);
  for (size_t k = 0; k < aWerte.size(); ++k) {
    if (value_matches(aWerte[k], value_sought)) return aNamen[k];
  }
  return std::string(dflt);
}

std::string ASSOC::dump() const {
  std::lock_guard lock(mu_);
  if (aNamen.empty()) return "";
  size_t w = 0;
  for (const auto& name : aNamen) w = std::max(w, name.size());
  const std::string continuation = "\r\n" + std::string(w + 5, ' ') + "|";
  std::string out;
  for (size_t k = 0; k < aNamen.size(); ++k) {
    std::string shown = STRING_REPL("\r\n", value_text(aWerte[k]), continuation);
    out += aNamen[k];
    out.append(w - aNamen[k].size(), ' ');
    out += " (";
    out += kind_code(aWerte[k]);
    out += ") [";
    out += shown;
    out += "]\r\n";
  }
  return out;
}

ASSOC& ASSOC::zap() {
  init();
  return *this;
}

int ASSOC::len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(aNamen.size());
}

std::vector<std::pair<std::string, Value>> ASSOC::arr() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(aNamen.size());
  for (size_t k = 0; k < aNamen.size(); ++k) out.emplace_back(aNamen[k], aWerte[k]);
  return out;
}

ASSOC& ASSOC::ad(std::string_view name, Value wert) {
  std::lock_guard lock(mu_);
  int k = find_name(name);
  if (k >= 0) {
    // Example: "a" holding "x", then ad("a", "y") leaves "x | y".
    aWerte[k] = value_text(aWerte[k]) + " | " + value_text(wert);
  } else {
    aNamen.emplace_back(name);
    aWerte.push_back(std::move(wert));
  }
  return *this;
}

ASSOC INI_TO_ASSOC(const std::string& filename) {
  ASSOC oIni;
  INI_TO_ASSOC(filename, oIni);
  return oIni;
}

ASSOC& INI_TO_ASSOC(const std::string& filename, ASSOC& oIni) {
  // Read raw: the settings format keeps blanks at the ends of values. A UTF-8 byte-order mark
  // (Notepad writes one) would otherwise become part of the first key's name and lose that key.
  std::string text = read_whole_file(filename);
  if (has_utf8_bom(text)) text.erase(0, kUtf8Bom.size());
  // A line with no "|" or more than one is skipped, so a value cannot contain "|"; "REPEAT|500"
  // sets REPEAT to "500".
  for (const std::string& line : SPLIT(text, "\r\n")) {
    std::vector<std::string> parts = SPLIT(line, "|");
    if (parts.size() == 2) oIni.s(parts[0], parts[1]);
  }
  return oIni;
}

void ASSOC_TO_INI(const std::string& filename, const ASSOC& oIni) {
  auto entries = oIni.arr();
  if (entries.empty()) return;
  std::string text;
  for (const auto& [name, value] : entries) {
    text += name;
    text += '|';
    text += value_text(value);
    text += "\r\n";
  }
  MYWRITEFILE(filename, text);
}

}  // namespace ravelin

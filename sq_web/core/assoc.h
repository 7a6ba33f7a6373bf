#pragma once
// ASSOC: the ordered name/value list behind the settings, the status values and a request's
// parameters.
//
// Lookups take the first entry whose name *begins with* the sought name (case-sensitive, byte by
// byte); the empty name finds the first entry. First match wins, so the order of entries is part of
// the behaviour. Short lists are searched one entry after the other; a long one (a request's
// parameters can number thousands) keeps an index beside the ordered list that gives the same
// first match in time proportional to the sought name, so that building a list costs time in
// proportion to its names' length, not to its square.
//
// Every operation is one indivisible step: the list carries its own mutex, so a list shared
// between threads (the status list) needs no outside locking.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sq_web/core/value.h"

namespace ravelin {

// For each prefix of the names added, the first entry whose name begins with it: a byte trie whose
// nodes know the first entry below them. Names are added in entry order (each `k` greater than
// the last); nothing is ever taken out but all at once.
class NamePrefixIndex {
 public:
  void add(std::string_view name, int k);
  // The first entry whose name begins with `prefix`; -1 when none.
  int first(std::string_view prefix) const;
  void clear();
  std::size_t names() const { return names_; }

 private:
  // The edges, node << 8 | byte -> child node, in one open-addressing table (linear probing, at
  // most half full): a lookup touches one or two cache lines, however many names there are.
  struct Slot {
    std::uint64_t key = kFree;
    std::uint32_t child = 0;
  };
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  std::size_t slot_of(std::uint64_t key) const;  // where `key` is or would go
  void grow();

  std::vector<Slot> slots_;
  std::size_t edges_ = 0;
  std::vector<int> first_;  // per node; node 0 is the root
  std::size_t names_ = 0;
};

class ASSOC {
 public:
  ASSOC() = default;  // new: runs init, an empty list
  ASSOC(const ASSOC& other);
  ASSOC& operator=(const ASSOC& other);
  ASSOC(ASSOC&& other) noexcept;
  ASSOC& operator=(ASSOC&& other) noexcept;

  // Empties both member lists.
  void init();

  // Set: the first entry matching `name` takes `wert`; with no match a new entry is appended.
  ASSOC& s(std::string_view name, Value wert);

  // Read: the value of the first entry matching `name`, or the caller's default `wert`.
  Value r(std::string_view name, Value wert) const;
  // The same, as text (the found value's text form); for the lists of this program, which hold
  // texts only.
  std::string r(std::string_view name, const std::string& wert) const;
  std::string r(std::string_view name, const char* wert) const;

  // Reverse read: the name of the first entry whose value matches `value_sought` (a text value
  // matches when it begins with the sought text; other kinds must be of the same kind and
  // equal), or `dflt`.
  std::string n(const Value& value_sought, std::string_view dflt) const;

  // The list as a text table, one CR LF line per entry; "" when empty.
  std::string dump() const;

  // Removes all entries.
  ASSOC& zap();

  int len() const;

  // Copies of all entries in order.
  std::vector<std::pair<std::string, Value>> arr() const;

  // Add: appends " | " + `wert` to the value of the first entry matching `name`, or appends a
  // new entry. Meant for texts; a non-text old value is replaced by its text form first.
  ASSOC& ad(std::string_view name, Value wert);

 private:
  // Position of the first entry whose name begins with `name`; -1 when none. Caller holds mu_.
  int find_name(std::string_view name) const;
  // Moves `other`'s entries and index here and leaves it empty. Caller holds both mutexes (only
  // `other`'s while this list is being built).
  void take_from(ASSOC& other) noexcept;

  // From this many entries on, lookups go through the index.
  static constexpr std::size_t kIndexFrom = 32;

  mutable std::mutex mu_;
  std::vector<std::string> aNamen;
  std::vector<Value> aWerte;
  // The first index_.names() names indexed; brought up to date by the lookup that needs it.
  mutable NamePrefixIndex index_;
};

// Reads a settings file into `oIni` (or a new list) with `s`, in file order. Lines are CR LF
// separated; a valid line holds exactly one "|"; nothing is trimmed; everything else is
// skipped. An unreadable file leaves the list as it was.
// A leading UTF-8 byte-order mark is dropped before the file is read.
ASSOC INI_TO_ASSOC(const std::string& filename);
ASSOC& INI_TO_ASSOC(const std::string& filename, ASSOC& oIni);

// The three bytes a UTF-8 byte-order mark takes at the start of a file.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
inline bool has_utf8_bom(std::string_view text) { return text.substr(0, 3) == kUtf8Bom; }

// Writes every entry as "name|value" CR LF, replacing the file. An empty list leaves the file
// untouched.
void ASSOC_TO_INI(const std::string& filename, const ASSOC& oIni);

}  // namespace ravelin

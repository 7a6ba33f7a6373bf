// Fuzzes the list's name index against the plain first-prefix search: every read and the final
// list must be the same, whatever names and operations the input makes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sq_web/core/assoc.h"
#include "sq_web/core/assoc_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One operation per piece between NUL bytes: its first byte picks set, add, read or copy; the
  // rest is the name. Names over a few letters make the prefix relations that matter.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ravelin::ASSOC list;
  ravelin::test::PlainAssoc plain;
  int n = 0;
  while (!in.empty()) {
    const size_t end = std::min(in.find('\0'), in.size());
    std::string_view piece = in.substr(0, end);
    in.remove_prefix(std::min(end + 1, in.size()));
    if (piece.empty()) continue;
    const unsigned char op = static_cast<unsigned char>(piece[0]) % 4;
    const std::string_view name = piece.substr(1);
    const std::string value = std::to_string(n++);
    switch (op) {
      case 0:
        list.s(name, value);
        plain.s(name, value);
        break;
      case 1:
        list.ad(name, value);
        plain.ad(name, value);
        break;
      case 2:
        if (list.r(name, "-") != plain.r(name, "-")) __builtin_trap();
        break;
      case 3:
        list = ravelin::ASSOC(list);  // a copy finds the same
        break;
    }
  }
  const auto got = list.arr();
  if (got.size() != plain.entries().size()) __builtin_trap();
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k].first != plain.entries()[k].first) __builtin_trap();
    if (ravelin::value_text(got[k].second) != plain.entries()[k].second) __builtin_trap();
  }
  return 0;
}

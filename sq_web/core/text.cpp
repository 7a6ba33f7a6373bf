/*
 * Text helpers: splitting and replacing by a literal separator, hexadecimal parsing, form-style
 * URL decoding, a lenient number reader and a UTC timestamp. URL_DECODE builds on HEX_TO_DEZ_2,
 * and the others stand alone.
 */
#include "sq_web/core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ravelin {

std::vector<std::string> SPLIT(std::string_view str, std::string_view chr) {
  std::vector<std::string> pieces;
  // An empty separator gives one piece, the whole input.
  if (chr.empty()) {
    pieces.emplace_back(str);
    return pieces;
  }
  size_t p;
  while ((p = str.find(chr)) != std::string_view::npos) {
    pieces.emplace_back(str.substr(0, p));
    str.remove_prefix(p + chr.size());
  }
  // The rest is always added, so n separators give n + 1 pieces. SPLIT("a||b", "|") gives "a", ""
  // and "b", and an empty input gives one empty piece.
  pieces.emplace_back(str);
  return pieces;
}

std::string STRING_REPL(std::string_view alt, std::string_view txt, std::string_view neu) {
  // An empty alt is left alone, since it would match at every position.
  if (alt.empty()) return std::string(txt);
  std::string out;
  out.reserve(txt.size());
  size_t p;
  // The search goes on in what follows each match, so text from neu is never replaced again:
  // STRING_REPL("a", "aa", "ab") gives "abab".
  while ((p = txt.find(alt)) != std::string_view::npos) {
    out.append(txt.substr(0, p));
    out.append(neu);
    txt.remove_prefix(p + alt.size());
  }
  out.append(txt);
  return out;
}

std::optional<std::uint64_t> HEX_TO_DEZ_2(std::string_view hex) {
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
  // An empty or blank-only text is no number.
  if (hex.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    n = n * 16 + static_cast<std::uint64_t>(digit);
  }
  return n;
}

std::string URL_DECODE(std::string_view txt) {
  std::string out;
  out.reserve(txt.size());
  size_t i = 0;
  while (i < txt.size()) {
    char c = txt[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%') {
      // The escape's characters are read after the plus signs became blanks.
      std::string digits(txt.substr(i + 1, 2));
      for (char& d : digits) {
        if (d == '+') d = ' ';
      }
      auto code = HEX_TO_DEZ_2(digits);
      // An escape that is not hex, such as "%zz", becomes '!'. Three characters are consumed
      // either way, and i past the end just ends the loop.
      out += code ? static_cast<char>(static_cast<unsigned char>(*code & 0xFF)) : '!';
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

double text_to_number(std::string_view txt) {
  size_t i = 0;
  while (i < txt.size() && txt[i] == ' ') ++i;
  size_t start = i;
  // start marks the sign, or the first character after the blanks when there is no sign.
  if (i < txt.size() && (txt[i] == '+' || txt[i] == '-')) {
    ++i;
    // A sign counts only before a digit: "-.5" and "+.5" are not numbers, ".5" is.
    if (i >= txt.size() || txt[i] < '0' || txt[i] > '9') return 0;
  }
  size_t digits_from = i;
  bool point = false;
  size_t digits = 0;
  for (; i < txt.size(); ++i) {
    char c = txt[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Text without digits, such as "." or "abc", reads as 0.
  if (digits == 0) return 0;
  // from_chars takes no leading "+"; the sign is applied here.
  double value = 0;
  // The number stops at the first other character or a second point: "12.5.3" reads as 12.5, and
  // "1e5" reads as 1.
  std::string_view number = txt.substr(digits_from, i - digits_from);
  auto res = std::from_chars(number.data(), number.data() + number.size(), value,
                             std::chars_format::fixed);
  // from_chars leaves value unchanged when the result is out of range, so HUGE_VAL is set here.
  if (res.ec == std::errc::result_out_of_range) value = HUGE_VAL;
  return txt[start] == '-' ? -value : value;
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds times before the epoch down, which keeps the time of day between 0 and 24 hours.
  // The output has a four-digit year, then month and day, T, the time with milliseconds, and Z.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

}  // namespace ravelin

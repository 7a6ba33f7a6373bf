/*
 * Builds the negotiated answers for files. header_value pulls Accept-Encoding and If-None-Match
 * out of the raw request head. negotiated_response reads the whole body and hashes it into a weak
 * ETag, then answers 304 when etag_matches finds that tag. Otherwise it answers 200, with the
 * validator lines inserted into the head from response_head, and with a gzip body when
 * accepts_gzip allows it and compression makes it smaller. The helpers fold only ASCII letters for
 * case and split comma lists into trimmed items.
 */
#include "sq_web/http/file_response.h"

#include <cstdint>
#include <vector>

#include "sq_web/http/request.h"

namespace ravelin {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Always at least one item: "" gives one empty item, and "a,,b" gives an empty middle one. Callers
// therefore have to cope with empty items.
std::vector<std::string_view> list_items(std::string_view v) {
  std::vector<std::string_view> items;
  while (true) {
    size_t comma = v.find(',');
    items.push_back(trim(v.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    v.remove_prefix(comma + 1);
  }
}

// The head of a response with `extra` header lines (each ended by CR LF) before its empty line.
std::string head_with(std::string head, const std::string& extra) {
  // The head must end in CR LF CR LF. Inserting before its last two bytes puts the extra lines
  // ahead of the empty line, so "...Length: 5\r\n\r\n" becomes "...Length: 5\r\nETag: x\r\n\r\n".
  head.insert(head.size() - 2, extra);
  return head;
}

}  // namespace

std::optional<std::string> header_value(std::string_view request, std::string_view name) {
  // A request without any line end has no headers at all. trim() drops the CR of CR LF lines, so
  // bare LF and CR LF heads both work.
  size_t line_start = request.find('\n');  // the request line is no header
  while (line_start != std::string_view::npos) {
    ++line_start;
    size_t end = request.find('\n', line_start);
    std::string_view line =
        request.substr(line_start, end == request.npos ? request.npos : end - line_start);
    // Headers that appear after the empty line belong to the body and are never matched.
    if (trim(line).empty()) return std::nullopt;  // the head ends here
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequal(line.substr(0, colon), name))
      return std::string(trim(line.substr(colon + 1)));
    line_start = end;
  }
  return std::nullopt;
}

bool accepts_gzip(std::string_view accept_encoding) {
  for (std::string_view item : list_items(accept_encoding)) {
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (!iequal(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    // A parameter other than q, such as "level=1", leaves the coding accepted.
    if (param.size() < 2 || lower(param[0]) != 'q' || param[1] != '=') return true;
    // q=0, q=0.0, q=0.000: refused; any other weight takes it.
    std::string_view q = param.substr(2);
    // Only a weight made of zeros and points refuses: "0.000" is refused, while "0.001" contains a
    // 1 and accepts.
    if (q.find_first_not_of("0.") != std::string_view::npos) return true;
  }
  return false;
}

std::string content_etag(std::string_view content) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "W/\"";
  // Sixteen hex digits, highest nibble first, then the length: "abc" gives W/"<16 digits>-3".
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(h >> shift) & 15];
  tag += "-" + std::to_string(content.size()) + "\"";
  return tag;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  auto strong_part = [](std::string_view t) {
    // Drops a W/ or w/ prefix, so the weak and strong forms of one tag compare equal.
    if (t.size() >= 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  for (std::string_view item : list_items(if_none_match)) {
    if (item == "*") return true;
    // An empty item, as between two commas, never matches even an empty tag.
    if (!item.empty() && strong_part(item) == strong_part(etag)) return true;
  }
  return false;
}

std::optional<std::string> negotiated_response(const Body& body, std::string_view request) {
  if (!body.negotiable || body.size() > kNegotiableFileBytes) return std::nullopt;
  const std::optional<std::string> encoding = header_value(request, "Accept-Encoding");
  const std::optional<std::string> if_none_match = header_value(request, "If-None-Match");
  if (!encoding && !if_none_match) return std::nullopt;

  const std::string content = body.read_all();
  if (content.size() != body.size()) return std::nullopt;  // the file changed: as always
  const std::string etag = content_etag(content);
  // No-cache: the browser asks each time, and an unchanged file costs a 304 of a few bytes.
  std::string validators = "ETag: " + etag + "\r\nCache-Control: no-cache\r\n";
  validators += "Vary: Accept-Encoding\r\n";
  // The 304 check comes before gzip, so a matching validator is answered without compressing
  // anything.
  if (if_none_match && etag_matches(*if_none_match, etag)) {
    std::string head = "HTTP/1.1 304 Not Modified\r\nServer: Brix 0.3\r\n";
    head += "Content-Language: de\r\nConnection: close\r\n" + validators + "\r\n";
    return head;
  }
  if (encoding && accepts_gzip(*encoding)) {
    // Gzip is used only when it is strictly smaller. Otherwise the plain bytes go out with the
    // same validators.
    if (std::optional<std::string> gz = gzip_compress(content); gz && gz->size() < content.size())
      return head_with(response_head(gz->size(), true), "Content-Encoding: gzip\r\n" + validators) +
             *gz + "\r\n";
  }
  return head_with(response_head(content.size(), true), validators) + content + "\r\n";
}

}  // namespace ravelin

#include "sq_web/http/request.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "sq_web/core/text.h"

namespace ravelin {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string_view origin_form(std::string_view target, std::string& storage) {
  std::size_t after = 0;
  if (starts_with_nocase(target, "http://")) {
    after = 7;
  } else if (starts_with_nocase(target, "https://")) {
    after = 8;
  } else {
    return target;
  }
  // The authority (host, port, user) ends at the path or the query.
  const std::size_t from = target.find_first_of("/?", after);
  if (from == std::string_view::npos) return "/";
  if (target[from] == '/') return target.substr(from);
  storage = "/" + std::string(target.substr(from));
  return storage;
}

Request parse_request(std::string_view received, bool with_parameters) {
  Request req;
  std::string anfrage;
  anfrage.reserve(received.size());
  for (char c : received)
    if (c != '\r') anfrage += c;

  const auto lf = anfrage.find('\n');
  if (lf != std::string::npos) {
    req.zeile1 = anfrage.substr(0, lf);
    anfrage.erase(0, lf + 1);
  }

  auto words = SPLIT(req.zeile1, " ");
  words.emplace_back();
  std::string url = words[1];

  std::string getdata;
  if (const auto q = url.find('?'); q != std::string::npos) {
    getdata = url.substr(q + 1);
    url.erase(q);
  }

  std::string postdata;
  if (const auto blank = anfrage.find("\n\n"); blank != std::string::npos) {
    postdata = anfrage.substr(blank + 2);
  } else if (!anfrage.empty()) {
    postdata = anfrage.substr(1);
  }

  req.url = URL_DECODE(url);
  req.postdata = URL_DECODE(postdata);
  req.getdata = URL_DECODE(getdata);
  if (with_parameters) decode_parameters(req);
  return req;
}

std::string request_path(std::string_view received) {
  // As parse_request: the request line ends at the first line feed (none: no path), its second
  // blank-separated word is cut at "?", carriage returns count for nothing.
  const auto lf = received.find('\n');
  if (lf == std::string_view::npos) return {};
  const std::string_view line = received.substr(0, lf);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view word = line.substr(blank + 1);
  word = word.substr(0, word.find(' '));
  std::string path;
  for (char c : word) {
    if (c == '?') break;
    if (c != '\r') path += c;
  }
  return URL_DECODE(path);
}

void decode_parameters(Request& req) {
  req.oREQUEST = DECODE_POSTSTRING(req.getdata + "&" + req.postdata);
}

ASSOC DECODE_POSTSTRING(std::string_view poststring) {
  ASSOC list;
  // Piece by piece without copying the pieces first: the work is one pass over the text.
  for (std::size_t from = 0;;) {
    const std::size_t end = std::min(poststring.find('&', from), poststring.size());
    const std::string_view piece = poststring.substr(from, end - from);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos)
      list.s(piece.substr(0, eq), Value(std::string(piece.substr(eq + 1))));
    if (end == poststring.size()) break;
    from = end + 1;
  }
  return list;
}

namespace {

// A header's value without blanks and tabs at its ends.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// A plain decimal number, clamped above the request limit; nothing when it is not one.
std::optional<std::size_t> decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(n * 10 + static_cast<std::size_t>(c - '0'), kMaxRequestBytes + 1);
  }
  return n;
}

// What the header lines of a head say about framing.
struct Framing {
  bool malformed = false;
  std::size_t content_length = 0;  // 0 when none or unreadable
};

// Reads the header lines of `head` (the request line and the lines after it, up to the empty
// line or as far as they have come; carriage returns still in).
Framing read_framing(std::string_view head) {
  Framing f;
  std::size_t lines = 0;
  std::size_t values = 0;  // Content-Length values seen, list items counted one by one
  std::optional<std::size_t> first;
  bool all_same = true;
  bool transfer_encoding = false;
  std::size_t pos = head.find('\n');
  if (pos == std::string_view::npos) return f;
  for (++pos; pos < head.size();) {
    const std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) break;  // an unfinished line says nothing yet
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (line.find_first_not_of('\r') == std::string_view::npos) break;  // the empty line
    if (++lines > kMaxHeaderLines || line.front() == ' ' || line.front() == '\t') {
      f.malformed = true;  // too many, or a line folded onto the one before
      return f;
    }
    if (starts_with_nocase(line, "transfer-encoding:")) transfer_encoding = true;
    constexpr std::string_view kName = "content-length:";
    if (!starts_with_nocase(line, kName)) continue;
    std::string_view list = line.substr(kName.size());
    for (;;) {
      const std::size_t comma = list.find(',');
      const std::optional<std::size_t> n = decimal(trimmed(list.substr(0, comma)));
      if (values++ == 0) {
        first = n;
      } else if (!n || !first || *n != *first) {
        all_same = false;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if ((values > 1 && !all_same) || (values > 0 && transfer_encoding)) f.malformed = true;
  f.content_length = first.value_or(0);
  return f;
}

// Whether the request line (the text before the first line feed) ends in a protocol version.
bool has_version(std::string_view line) {
  line = trimmed(line);
  const std::size_t blank = line.rfind(' ');
  return blank != std::string_view::npos && line.substr(blank + 1).starts_with("HTTP/");
}

}  // namespace

RequestProgress request_progress(std::string_view received) {
  if (received.size() > kMaxRequestBytes) return RequestProgress::too_large;
  const std::size_t first_lf = received.find('\n');
  if (first_lf != std::string_view::npos && !has_version(received.substr(0, first_lf)))
    return RequestProgress::complete;  // no version: no headers either, nothing more to wait for
  // The head ends at a line feed followed, after any carriage returns, by another line feed.
  std::size_t body_start = std::string_view::npos;
  for (std::size_t i = first_lf; i != std::string_view::npos; i = received.find('\n', i + 1)) {
    std::size_t j = i + 1;
    while (j < received.size() && received[j] == '\r') ++j;
    if (j < received.size() && received[j] == '\n') {
      body_start = j + 1;
      break;
    }
  }
  const std::string_view head = received.substr(0, body_start);
  if (head.size() > kMaxHeadBytes) return RequestProgress::malformed;
  const Framing framing = read_framing(head);
  if (framing.malformed) return RequestProgress::malformed;
  if (body_start == std::string_view::npos) return RequestProgress::need_more;
  if (body_start + framing.content_length > kMaxRequestBytes) return RequestProgress::too_large;
  return received.size() - body_start >= framing.content_length ? RequestProgress::complete
                                                                : RequestProgress::need_more;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` that is not a C1 control; 0 when
// there is none (invalid, overlong, surrogate, beyond U+10FFFF, or U+0080..U+009F).
std::size_t printable_utf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

// `text` with every occurrence of `secret` shown as "***".
std::string masked(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos;
       from = at + secret.size()) {
    out.append(text.substr(from, at - from));
    out += "***";
  }
  out.append(text.substr(from));
  return out;
}

// Appends the escaped form of `text` to `out`; stops before a piece that would take `out` over
// `limit` characters and returns false then.
bool append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    char esc[4];
    std::size_t take = 1;
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      piece = text.substr(i, 1);
    } else if (c == '\\') {
      piece = "\\\\";
    } else if (std::size_t n = c >= 0x80 ? printable_utf8(text.substr(i)) : 0; n > 0) {
      piece = text.substr(i, n);
      take = n;
    } else {
      esc[0] = '\\';
      esc[1] = 'x';
      esc[2] = kHex[c >> 4];
      esc[3] = kHex[c & 15];
      piece = std::string_view(esc, 4);
    }
    if (out.size() + piece.size() > limit) return false;
    out += piece;
    i += take;
  }
  return true;
}

}  // namespace

std::string console_escape(std::string_view text) {
  std::string out;
  append_escaped(out, text, std::string::npos);
  return out;
}

std::string request_summary(const Request& req, std::string_view webpass) {
  const std::size_t limit = kSummaryTextChars - kSummaryCut.size();
  std::string line;
  bool whole = append_escaped(
      line, masked(req.url.empty() ? "" : std::string_view(req.url).substr(1), webpass), limit);
  if (whole && !req.postdata.empty()) {
    whole = append_escaped(line, " POST:", limit) &&
            append_escaped(line, masked(req.postdata, webpass), limit);
  }
  if (whole && !req.getdata.empty()) {
    whole = append_escaped(line, " GET:", limit) &&
            append_escaped(line, masked(req.getdata, webpass), limit);
  }
  if (!whole) line += kSummaryCut;
  line.append(60, ' ');
  return line;
}

Route route_request(std::string_view url, std::string_view webpass) {
  Route route;
  std::string path(url);
  const std::string sollpfad = "/" + std::string(webpass);
  // A target in absolute form counts as its origin form under the secret prefix only: to anyone
  // else (a proxy scanner, say) the server stays hidden, the test path included.
  std::string storage;
  if (const std::string_view origin = origin_form(url, storage);
      origin.data() != url.data() && origin.starts_with(sollpfad))
    path = origin;
  if (path.starts_with(sollpfad)) {
    route.to_dispatcher = true;
    // The prefix and the one character after it go, whatever that character is.
    path = path.size() > sollpfad.size() + 1 ? path.substr(sollpfad.size() + 1) : std::string();
    route.dispatch_path = path;
  }
  route.test_page = path.starts_with(kTestPath);
  return route;
}

std::string response_head(std::uint64_t length, bool ok, std::string_view content_type,
                          bool no_referrer) {
  std::string r = ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 501 Serverfehler\r\n";
  r += "Server: Brix 0.3\r\n";
  r += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  if (no_referrer || !content_type.empty()) r += "Referrer-Policy: no-referrer\r\n";
  r += "Content-Language: de\r\n";
  r += "Connection: close\r\n";
  r += "\r\n";
  return r;
}

std::string build_response(std::string_view body, bool ok, std::string_view content_type,
                           bool no_referrer) {
  std::string r = response_head(body.size(), ok, content_type, no_referrer);
  r += body;
  r += "\r\n";
  return r;
}

std::string forwarded_client(std::string_view request) {
  const std::size_t head_end = std::min(request.find("\n\r\n"), request.find("\n\n"));
  const std::string_view head = request.substr(0, head_end);
  constexpr std::string_view kName = "x-forwarded-for:";
  std::string_view last;
  bool found = false;
  std::size_t pos = head.find('\n');  // header lines follow the request line
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (line.size() < kName.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (!match) continue;
    line.remove_prefix(kName.size());
    const std::size_t comma = line.rfind(',');
    last = comma == std::string_view::npos ? line : line.substr(comma + 1);
    found = true;
  }
  if (!found) return "";
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t' || last.back() == '\r'))
    last.remove_suffix(1);
  // An address in text form: digits and dots (IPv4), or hex digits and colons with at least two
  // colons (IPv6, an IPv4 tail allowed); anything else is not taken.
  if (last.empty() || last.size() > 45) return "";
  std::size_t colons = 0, dots = 0;
  for (char c : last) {
    if (c == ':') {
      ++colons;
    } else if (c == '.') {
      ++dots;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return "";
    }
  }
  if (colons == 0) {
    if (dots != 3) return "";
    for (char c : last)
      if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return "";
  } else if (colons < 2) {
    return "";
  }
  return std::string(last);
}

}  // namespace ravelin

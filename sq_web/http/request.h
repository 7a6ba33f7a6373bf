#pragma once
// Taking a request apart: pure functions of the received bytes, so that they can be tested with
// tables of inputs and fuzzed without a socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sq_web/core/assoc.h"

namespace ravelin {

// A request larger than this is not answered.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A head (request line and header lines up to the empty line) larger than this, or with more
// header lines than this, is not answered.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;

struct Request {
  std::string zeile1;    // the request line (carriage returns removed)
  std::string url;       // the path without the query, URL-decoded
  std::string getdata;   // the query string, URL-decoded; "" without "?"
  std::string postdata;  // the body after the first empty line, URL-decoded
  ASSOC oREQUEST;        // query parameters first, then body parameters
};

// Splits a received request: carriage returns removed everywhere; the request line is the text
// before the first line feed (empty without one); the path is its second blank-separated word,
// cut at the first "?"; the body is the text after the first empty line (without one: the rest
// from its second byte on). Path, query and body are URL-decoded each as a whole, then the
// parameters are read from query + "&" + body. Without `with_parameters` the parameter list is
// left empty (decode_parameters fills it later, for a request that goes to the dispatcher), so
// that a request outside the secret costs no more than its path and summary need.
Request parse_request(std::string_view received, bool with_parameters = true);

// The path of a request exactly as parse_request() gives it (Request::url), reading only the
// request line's second word: what routing needs, at the cost of the path alone.
std::string request_path(std::string_view received);

// A request target in absolute form ("http://host:80/P/a?x=1", scheme http or https in any case)
// as its origin form ("/P/a?x=1"; "/" when it names no path); any other target as it is.
std::string_view origin_form(std::string_view target, std::string& storage);

// Fills req.oREQUEST from its query and body.
void decode_parameters(Request& req);

// name=value pairs joined by "&" into a new list, in order; a piece that does not split into
// exactly two parts at "=" is skipped; a name already in the list gets the new value (the list's
// prefix rule decides what "already in the list" means).
ASSOC DECODE_POSTSTRING(std::string_view poststring);

// Where the bytes received so far stand.
enum class RequestProgress {
  need_more,  // the head (up to the first empty line) or the announced body is not in yet
  complete,   // head and Content-Length body are in
  too_large,  // more than kMaxRequestBytes received or announced: not to be answered
  malformed,  // framed so that the request's end is in doubt, or a head beyond the bounds:
              // not to be answered
};
// An empty line ends the head with or without carriage returns. A missing or unreadable
// Content-Length means no body is waited for. A request line without a version (its last word
// does not begin with "HTTP/") is complete as soon as it ends: such a request has no headers.
// Malformed: Content-Length given more than once (or as a list) with values that are not all one
// number; Transfer-Encoding beside Content-Length; a header line continued on the next line
// (beginning with a blank or tab); more than kMaxHeaderLines header lines or a head of more than
// kMaxHeadBytes, decided as soon as the bytes received show it.
RequestProgress request_progress(std::string_view received);

// The console summary of a request: the path without its first character, then " POST:" and the
// body when there is one, then " GET:" and the query when there is one, then 60 blanks (they wipe
// a longer previous summary on a terminal). Every occurrence of the web password is shown as
// "***". Bytes that are not printable (C0 controls, DEL, C1 controls raw or UTF-8 encoded, and
// bytes that are not valid UTF-8) are shown as \xHH, a backslash as \\, so that a request can
// neither break the line nor steer a terminal. The text before the blanks is cut to
// kSummaryTextChars characters, ending in kSummaryCut, so a line is at most 200 characters.
std::string request_summary(const Request& req, std::string_view webpass = {});

inline constexpr std::size_t kSummaryTextChars = 140;
inline constexpr std::string_view kSummaryCut = "[cut]";

// `text` with every byte that a terminal would not show as itself escaped (see request_summary).
std::string console_escape(std::string_view text);

// The routing decision for a decoded path and the web password. A path in absolute form whose
// origin form begins with the prefix is routed as that origin form.
struct Route {
  bool to_dispatcher = false;  // the path begins with "/" + webpass
  std::string dispatch_path;   // the path after the prefix and the one character after it
  bool test_page = false;      // the path as left by the first check begins with the test path
};
Route route_request(std::string_view url, std::string_view webpass);

inline constexpr std::string_view kTestPath = "/mjnj8419.vum";
inline constexpr std::string_view kTestPage = "<html><body>Test Flughafen Tarp</body></html>\r\n";

// The head of a response (status line, the four fixed headers, empty line) for a body of
// `length` bytes; with a `content_type`, a Content-Type line after Content-Length. A page with a
// `content_type` (the program's additions: health, metrics, journal), and every page when
// `no_referrer` (HTTPS), also carries "Referrer-Policy: no-referrer", so that a link followed
// from it never tells another site the address with the web password.
std::string response_head(std::uint64_t length, bool ok, std::string_view content_type = {},
                          bool no_referrer = false);

// One complete response: status line, the four fixed headers, empty line, body, then one more
// CR LF that Content-Length does not count.
std::string build_response(std::string_view body, bool ok, std::string_view content_type = {},
                           bool no_referrer = false);

// The client a reverse proxy forwards for: the last address of the last X-Forwarded-For line of
// the request's head (the one the proxy nearest to us added). "" when there is none, or when it
// is not an IPv4 or IPv6 address in text form (a port, brackets or a name are not taken).
std::string forwarded_client(std::string_view request);

}  // namespace ravelin

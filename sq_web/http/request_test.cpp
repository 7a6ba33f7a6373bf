/*
 * Table-driven tests for how a request is taken apart, routed, framed, summarised for the console
 * and answered, and how a proxied client address is read. Each table case runs under SCOPED_TRACE
 * with its name or input, so a failure names the case. Parameter lists are flattened into ordered
 * name/value pairs so that the insertion order is checked as well as the values. Several tables
 * check that two functions agree, such as request_path against parse_request, and the progress
 * check against a request cut at every byte.
 */
#include "sq_web/http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ravelin {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks the list in its stored order and turns each value into text, so a case fails when order or
// replacement differs as well as when values differ.
Pairs pairs_of(const ASSOC& a) {
  Pairs out;
  for (const auto& [name, value] : a.arr()) out.emplace_back(name, value_text(value));
  return out;
}

TEST(ParseRequest, TakesRequestApart) {
  struct Case {
    const char* name;
    std::string raw;
    std::string zeile1, url, getdata, postdata;
    Pairs params;
  };
  // In "decoded before splitting", the body a%26b=1 decodes to a&b=1 before it is split, so the
  // piece "a" has no "=" and is dropped, leaving only b. In "encoded = splits too", a=b=c has
  // three parts and is dropped. "no line feed" has no empty line, so the body is the input from
  // its second byte.
  const std::vector<Case> cases = {
      {"plain GET",
       "GET /mjnj8419.vum HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /mjnj8419.vum HTTP/1.1",
       "/mjnj8419.vum",
       "",
       "",
       {}},
      {"query",
       "GET /a?x=1&y=2 HTTP/1.1\r\n\r\n",
       "GET /a?x=1&y=2 HTTP/1.1",
       "/a",
       "x=1&y=2",
       "",
       {{"x", "1"}, {"y", "2"}}},
      {"query then body, body wins order and value",
       "POST /P/index.php?cl=mkf HTTP/1.1\r\nContent-Length: 12\r\n\r\nva=5&set=mod",
       "POST /P/index.php?cl=mkf HTTP/1.1",
       "/P/index.php",
       "cl=mkf",
       "va=5&set=mod",
       {{"cl", "mkf"}, {"va", "5"}, {"set", "mod"}}},
      {"same name in query and body",
       "POST /a?va=1 HTTP/1.1\r\n\r\nva=2",
       "",
       "/a",
       "va=1",
       "va=2",
       {{"va", "2"}}},
      {"decoded before splitting",
       "POST / HTTP/1.1\r\n\r\na%26b=1",
       "",
       "/",
       "",
       "a&b=1",
       {{"b", "1"}}},
      {"encoded = splits too", "GET /?a%3Db%3Dc HTTP/1.1\r\n\r\n", "", "/", "a=b=c", "", {}},
      {"path decoded", "GET /%50/x+y HTTP/1.1\r\n\r\n", "", "/P/x y", "", "", {}},
      {"only the first ? cuts",
       "GET /a?b?c=1 HTTP/1.1\r\n\r\n",
       "",
       "/a",
       "b?c=1",
       "",
       {{"b?c", "1"}}},
      {"bare LF lines",
       "GET /a HTTP/1.1\nHost: x\n\nk=v",
       "GET /a HTTP/1.1",
       "/a",
       "",
       "k=v",
       {{"k", "v"}}},
      {"CR removed from the body too",
       "POST /a HTTP/1.1\r\n\r\nk=v\r\nw",
       "",
       "/a",
       "",
       "k=v\nw",
       {{"k", "v\nw"}}},
      {"no line feed: body from the second byte", "xk=v", "", "", "", "k=v", {{"k", "v"}}},
      {"no empty line: rest from its second byte",
       "GET /a HTTP/1.1\nHost: h=1",
       "",
       "/a",
       "",
       "ost: h=1",
       {{"ost: h", "1"}}},
      {"empty request", "", "", "", "", "", {}},
      {"request line of one word", "GET\r\n\r\n", "GET", "", "", "", {}},
      {"two blanks give an empty path", "GET  /a HTTP/1.1\r\n\r\n", "", "", "", "", {}},
      {"pieces without = or with two are dropped; a= kept",
       "GET /?a&b=1=2&c= HTTP/1.1\r\n\r\n",
       "",
       "/",
       "a&b=1=2&c=",
       "",
       {{"c", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = parse_request(c.raw);
    // An empty expected request line means the case does not check it. Cases whose real request
    // line is empty, such as the empty request, are therefore not checked here either.
    if (!c.zeile1.empty()) {
      EXPECT_EQ(r.zeile1, c.zeile1);
    }
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.getdata, c.getdata);
    EXPECT_EQ(r.postdata, c.postdata);
    // The parameters come from query + "&" + body, so query pairs come before body pairs, and a
    // body pair whose name is already listed replaces the value in place.
    EXPECT_EQ(pairs_of(r.oREQUEST), c.params);
  }
}

TEST(DecodePoststring, FollowsTheListsNameRule) {
  // Neither input has a piece with exactly one "=": "&" gives two empty pieces, so both lists stay
  // empty.
  EXPECT_EQ(pairs_of(DECODE_POSTSTRING("&")), Pairs{});
  EXPECT_EQ(pairs_of(DECODE_POSTSTRING("")), Pairs{});
  // A name that begins an existing name replaces that entry's value (the list's prefix rule).
  EXPECT_EQ(pairs_of(DECODE_POSTSTRING("abc=1&a=2")), (Pairs{{"abc", "2"}}));
  // The empty name finds the first entry.
  EXPECT_EQ(pairs_of(DECODE_POSTSTRING("x=1&=9")), (Pairs{{"x", "9"}}));
}

// A request outside the secret keeps its summary but leaves the parameters undecoded.
TEST(ParseRequest, ParametersOnlyWhenAsked) {
  const std::string raw = "POST /x?a=1&b=2 HTTP/1.1\r\n\r\nc=3";
  Request bare = parse_request(raw, false);
  EXPECT_EQ(bare.oREQUEST.len(), 0);
  // The summary uses only path, query and body, so it must not depend on whether the parameters
  // were decoded.
  EXPECT_EQ(request_summary(bare), request_summary(parse_request(raw)));
  decode_parameters(bare);
  // Decoding afterwards yields what a full parse would, in query-then-body order.
  EXPECT_EQ(pairs_of(bare.oREQUEST), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// Inputs built so the path is hard to find: carriage returns inside the path, a tab or two blanks
// as separator, no line feed, a second "?", bad escapes, a body that looks like a path, and empty
// input.
TEST(RequestPath, TheParsedPathFromTheRequestLineAlone) {
  const std::string cases[] = {
      "GET /P/index.php?cl=dat HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%20b%2Fc?x HTTP/1.1\r\n\r\n",
      "GET /x\r?y\r\n\r\n",  // carriage returns count for nothing
      "GET /x\ry HTTP/1.1\r\n\r\n",
      "GET  /mjnj8419.vum HTTP/1.1\r\n\r\n",  // two blanks: the second word is empty
      "GET\t/mjnj8419.vum HTTP/1.1\r\n\r\n",
      "GET /mjnj8419.vum",  // no line feed: no request line
      "GET\r\n\r\n",
      "/x\n",
      "GET /a?b?c d\n",
      "GET ?q /x\n",
      "GET /%zz%4 x\n",
      "POST /x HTTP/1.1\r\n\r\n/mjnj8419.vum",
      "",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // Compared with the parse without parameters, which is the parse that routing's shortcut must
    // match.
    EXPECT_EQ(request_path(c), parse_request(c, false).url);
  }
}

// A target in absolute form is routed as its origin form under the secret prefix, and only there.
TEST(RouteRequest, AbsoluteFormUnderTheSecretOnly) {
  const struct {
    std::string target;
    bool to_dispatcher;
    std::string dispatch_path;
    bool test_page;
  } cases[] = {
      {"http://host/P/index.php?cl=mkf", true, "index.php", false},
      {"HTTP://user@host:8080/P/", true, "", false},
      {"https://host/%50/x", true, "x", false},  // the prefix compared after decoding
      {"http://host/P//mjnj8419.vum", true, "/mjnj8419.vum", true},
      {"http://host", false, "", false},
      {"http://host?cl=mkf", false, "", false},
      {"http://host/mjnj8419.vum", false, "", false},  // hidden from proxy scanners
      {"http://host/Q/index.php", false, "", false},
      {"ftp://host/P/", false, "", false},
      {"http:/host/P/", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each target goes into a full request, then into a bare request line, and both must give the
    // same path.
    const Request r = parse_request("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.url, request_path("GET " + c.target + " HTTP/1.1\r\n"));
    const Route route = route_request(r.url, "P");
    EXPECT_EQ(route.to_dispatcher, c.to_dispatcher);
    EXPECT_EQ(route.dispatch_path, c.dispatch_path);
    EXPECT_EQ(route.test_page, c.test_page);
  }
}

TEST(RouteRequest, PrefixThenTestPath) {
  struct Case {
    const char* url;
    const char* pass;
    bool dispatch;
    const char* path;
    bool test;
  };
  // The character after the prefix is skipped whatever it is: /PXindex.php gives index.php and
  // /PX/index.php gives /index.php. With an empty password the prefix is "/", so /x/y gives /y and
  // //mjnj8419.vum gives a dispatch path without its leading "/", which is therefore not the test
  // path. The test path is a case-sensitive prefix match, so a longer path still counts.
  const Case cases[] = {
      {"/mjnj8419.vum", "P", false, "", true},
      {"/mjnj8419.vumx", "P", false, "", true},
      {"/mjnj8419.vum/abc", "P", false, "", true},
      {"/MJNJ8419.vum", "P", false, "", false},
      {"/mjnj8419.vu", "P", false, "", false},
      {"/test7776.ph", "P", false, "", false},
      {"/P/index.php", "P", true, "index.php", false},
      {"/P", "P", true, "", false},
      {"/P/", "P", true, "", false},
      {"/PXindex.php", "P", true, "index.php", false},
      {"/PX/index.php", "P", true, "/index.php", false},
      {"/P//mjnj8419.vum", "P", true, "/mjnj8419.vum", true},
      {"/Pa", "Pass", false, "", false},
      {"/pass/x", "Pass", false, "", false},
      {"/Q/x", "P", false, "", false},
      {"", "P", false, "", false},
      {"/x/y", "", true, "/y", false},
      {"/", "", true, "", false},
      {"//mjnj8419.vum", "", true, "mjnj8419.vum", false},
      {"", "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " pass=" + c.pass);
    Route r = route_request(c.url, c.pass);
    EXPECT_EQ(r.to_dispatcher, c.dispatch);
    EXPECT_EQ(r.dispatch_path, c.path);
    EXPECT_EQ(r.test_page, c.test);
  }
}

TEST(RequestProgress, WaitsForHeadAndAnnouncedBody) {
  using P = RequestProgress;
  struct Case {
    std::string raw;
    P want;
  };
  // Lines may end in CR LF, LF or a mix. A Content-Length that is not a plain number means no
  // body. A value above kMaxRequestBytes, including one too long for any integer, is too_large. A
  // run of kMaxHeadBytes bytes with no line end still waits; one byte more is malformed. The test
  // expects too_large to win when kMaxRequestBytes + 1 bytes also exceed the head bound.
  const std::vector<Case> cases = {
      {"", P::need_more},
      {"GET / HTTP/1.1\r\nHost: x\r\n", P::need_more},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", P::complete},
      {"GET / HTTP/1.1\n\n", P::complete},
      {"GET / HTTP/1.1\r\n\n", P::complete},
      {"GET / HTTP/1.1\n\r\n", P::complete},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd", P::need_more},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", P::complete},
      {"POST / HTTP/1.1\r\ncontent-length:5\r\n\r\nabcde", P::complete},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", P::complete},  // unreadable: no body
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", P::complete},
      {"POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", P::too_large},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", P::too_large},
      // A header after the empty line belongs to the body and announces nothing.
      {"GET / HTTP/1.1\r\n\r\nContent-Length: 9\r\n", P::complete},
      {std::string(kMaxRequestBytes + 1, 'a'), P::too_large},
      {std::string(kMaxHeadBytes, 'a'), P::need_more},
      {std::string(kMaxHeadBytes + 1, 'a'), P::malformed},  // a head that never ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    EXPECT_EQ(request_progress(c.raw), c.want);
  }
  // A head and body right at the limit is still taken; one byte more is not.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: ";
  // Builds a request of exactly `total` bytes: head, length digits, "\r\n\r\n" (4 bytes) and body.
  // The body length depends on its own digit count, so each count from 1 to 6 is tried until they
  // match. For 65536, head is 33 bytes: 5 digits give body 65536 - 33 - 5 - 4 = 65494, which has 5
  // digits. The lambda returns "" only if no count fits.
  auto at_limit = [&](std::size_t total) {
    for (std::size_t digits = 1; digits < 7; ++digits) {
      std::size_t body = total - head.size() - digits - 4;
      std::string n = std::to_string(body);
      if (n.size() == digits) return head + n + "\r\n\r\n" + std::string(body, 'b');
    }
    return std::string();
  };
  EXPECT_EQ(request_progress(at_limit(kMaxRequestBytes)), P::complete);
  // For 65537 the body is 65495 bytes, and the announced total is one byte over the limit.
  EXPECT_EQ(request_progress(at_limit(kMaxRequestBytes + 1)), P::too_large);
}

// Whatever way the bytes are cut into pieces, the request becomes complete only with its last
// byte, and parsing the whole gives the same result.
// Framing that leaves the request's end in doubt, or a head beyond its bounds: not answered.
TEST(RequestProgress, FramingInDoubtIsMalformed) {
  using P = RequestProgress;
  const std::string line = "POST /P/x HTTP/1.1\r\n";
  const auto headers = [](std::size_t n) {
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
    return h;
  };
  // Repeated Content-Length values, or list entries, that are all one number are accepted. The
  // head cases count the closing empty line: line is 20 bytes, so 20 + 3 + (16384 - 27) + 2 + 2 =
  // 16384 bytes is accepted, and one more filler byte is not. "lower-case version" and "a word
  // after the version" are complete because the last word does not begin with the exact text
  // "HTTP/", so they count as having no version.
  const struct {
    const char* name;
    std::string raw;
    P want;
  } cases[] = {
      {"two lengths", line + "Content-Length: 0\r\nContent-Length: 4\r\n\r\nabcd", P::malformed},
      {"a list of two", line + "Content-Length: 0, 4\r\n\r\nabcd", P::malformed},
      {"unreadable beside readable", line + "Content-Length: x\r\nContent-Length: 4\r\n\r\n",
       P::malformed},
      {"the same twice", line + "Content-Length: 4\r\ncontent-length:4\r\n\r\nabcd", P::complete},
      {"a list of the same", line + "Content-Length: 4 , 4\r\n\r\nabcd", P::complete},
      {"transfer-encoding beside", line + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       P::malformed},
      {"beside, other order", line + "Content-Length: 4\r\ntransfer-encoding: x\r\n\r\nabcd",
       P::malformed},
      {"folded line", line + "X-A: a\r\n  b\r\n\r\n", P::malformed},
      {"folded by tab", line + "X-A: a\r\n\tb\r\n\r\n", P::malformed},
      {"folded, head not yet ended", line + "X-A: a\r\n b\r\n", P::malformed},
      {"100 headers", line + headers(100) + "\r\n", P::complete},
      {"101 headers", line + headers(101) + "\r\n", P::malformed},
      {"101 headers, not yet ended", line + headers(101), P::malformed},
      {"head of 16 KiB",
       line + "X: " + std::string(kMaxHeadBytes - line.size() - 7, 'a') + "\r\n\r\n", P::complete},
      {"head over 16 KiB",
       line + "X: " + std::string(kMaxHeadBytes - line.size() - 6, 'a') + "\r\n\r\n", P::malformed},
      // Without a version the request has no headers: complete as soon as its line ends.
      {"no version", "GET /mjnj8419.vum\r\n", P::complete},
      {"no version, no path", "GET\n", P::complete},
      {"no version, line not ended", "GET /mjnj8419.vum", P::need_more},
      {"lower-case version", "GET / http/1.1\r\n", P::complete},
      {"a word after the version", "GET / HTTP/1.1 x\r\n", P::complete},
      {"version, head not ended", "GET / HTTP/1.0\r\n", P::need_more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_progress(c.raw), c.want);
  }
}

TEST(RequestProgress, CutAtEveryByte) {
  const std::string raw =
      "POST /P/index.php?cl=mkf HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\nva=5&set=mod";
  // Each proper prefix waits, including the one that ends right after the empty line, because 12
  // body bytes are announced.
  for (std::size_t cut = 0; cut < raw.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(request_progress(raw.substr(0, cut)), RequestProgress::need_more);
  }
  EXPECT_EQ(request_progress(raw), RequestProgress::complete);
}

TEST(RequestSummary, Format) {
  Request r = parse_request("POST /P/index.php?cl=dat HTTP/1.1\r\n\r\nva=5");
  // The path loses its first character: /P/index.php shows as P/index.php. Body comes before
  // query.
  EXPECT_EQ(request_summary(r), "P/index.php POST:va=5 GET:cl=dat" + std::string(60, ' '));
  EXPECT_EQ(request_summary(r, "P"), "***/index.php POST:va=5 GET:cl=dat" + std::string(60, ' '));
  // An empty request has no path, body or query, so only the 60 blanks remain.
  EXPECT_EQ(request_summary(parse_request("")), std::string(60, ' '));
}

TEST(RequestSummary, SecretMaskedEverywhere) {
  Request r = parse_request("POST /s3cret/a?k=s3cret HTTP/1.1\r\n\r\np=xs3crets3cret");
  // Each occurrence is masked on its own, so two in a row in the body give six asterisks.
  EXPECT_EQ(request_summary(r, "s3cret"), "***/a POST:p=x****** GET:k=***" + std::string(60, ' '));
}

// Nothing a terminal would act on reaches it: C0, DEL, C1 raw and UTF-8 encoded, invalid UTF-8.
TEST(RequestSummary, UnprintableBytesEscaped) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\x1b[2J", "a\\x0Ab\\x1B[2J"},
      {"\x7f", "\\x7F"},
      {"\x9b"
       "31m",
       "\\x9B31m"},  // C1 CSI, raw
      {"\xc2\x9b"
       "31m",
       "\\xC2\\x9B31m"},  // C1 CSI, UTF-8 encoded
      {"\xc2\x85", "\\xC2\\x85"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe9t\xe9", "\\xE9t\\xE9"},                  // Latin-1, not UTF-8
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xe2\x82", "\\xE2\\x82"},                    // cut short
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_escape(c.in), c.shown) << c.in;
  // The path decodes %0A and %9B into raw bytes, which the summary then escapes.
  EXPECT_EQ(request_summary(parse_request("GET /a%0Ab%9B HTTP/1.1\r\n\r\n")),
            "a\\x0Ab\\x9B" + std::string(60, ' '));
}

TEST(RequestSummary, CutAt200Characters) {
  Request r = parse_request("GET /" + std::string(5000, 'a') + "?q=1 HTTP/1.1\r\n\r\n");
  const std::string line = request_summary(r);
  // 135 letters plus the five-character marker fill the 140 characters, and the query beyond them
  // is lost.
  EXPECT_EQ(line, std::string(135, 'a') + "[cut]" + std::string(60, ' '));
  // An escape is never split by the cut.
  Request e = parse_request("GET /" + std::string(133, 'a') + "%01 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(request_summary(e), std::string(133, 'a') + "[cut]" + std::string(60, ' '));
}

TEST(BuildResponse, BytesOnTheWire) {
  // Content-Length counts only the 47 body bytes. The CR LF after the body is sent but not
  // counted.
  EXPECT_EQ(build_response(kTestPage, true),
            "HTTP/1.1 200 OK\r\nServer: Brix 0.3\r\nContent-Length: 47\r\n"
            "Content-Language: de\r\nConnection: close\r\n\r\n"
            "<html><body>Test Flughafen Tarp</body></html>\r\n\r\n");
  EXPECT_EQ(build_response("", false),
            "HTTP/1.1 501 Serverfehler\r\nServer: Brix 0.3\r\nContent-Length: 0\r\n"
            "Content-Language: de\r\nConnection: close\r\n\r\n\r\n");
  // A body of NUL bytes shows that the length is counted in bytes, not up to the first NUL.
  const std::string body(1234, '\0');
  const std::string r = build_response(body, true);
  EXPECT_NE(r.find("\r\nContent-Length: 1234\r\n"), std::string::npos);
  // The last 1236 bytes are the 1234 body bytes and the uncounted CR LF.
  EXPECT_EQ(r.substr(r.size() - 1236), body + "\r\n");
}

// The additions' pages, and every page over HTTPS, tell the browser to send no Referer; the
// program's own pages over plain HTTP keep their bytes (above).
TEST(BuildResponse, ReferrerPolicyOnAdditionsAndOverHttps) {
  // Content-Type follows Content-Length, then Referrer-Policy, then the remaining fixed headers.
  EXPECT_EQ(response_head(2, true, "text/csv; charset=utf-8"),
            "HTTP/1.1 200 OK\r\nServer: Brix 0.3\r\nContent-Length: 2\r\n"
            "Content-Type: text/csv; charset=utf-8\r\nReferrer-Policy: no-referrer\r\n"
            "Content-Language: de\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(build_response(kTestPage, true, {}, true),
            "HTTP/1.1 200 OK\r\nServer: Brix 0.3\r\nContent-Length: 47\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Language: de\r\nConnection: close\r\n\r\n"
            "<html><body>Test Flughafen Tarp</body></html>\r\n\r\n");
}

TEST(ForwardedClient, LastHopOfTheLastLineWhenItIsAnAddress) {
  const struct {
    const char* request;
    const char* client;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n", "203.0.113.7"},
      {"GET / HTTP/1.1\r\nx-forwarded-for:192.0.2.1 , 203.0.113.7 \r\n\r\n", "203.0.113.7"},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: 192.0.2.1\r\nHost: a\r\nX-Forwarded-For: ::ffff:10.1.2.3"
       "\r\n\r\n",
       "::ffff:10.1.2.3"},
      {"GET / HTTP/1.1\nX-Forwarded-For: 2001:db8::1\n\n", "2001:db8::1"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      // What is not an address in text form is not taken: a CSV or a terminal would get it.
      {"GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7,evil\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7:8080\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: [2001:db8::1]\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: 1.2.3\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: a.b.c.d\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: 1.2.3.4\"\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-For: \r\n\r\n", ""},
      // Only the head counts: the body is the client's own text.
      {"POST / HTTP/1.1\r\nContent-Length: 30\r\n\r\nX-Forwarded-For: 203.0.113.7\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Forwarded-Forx: 203.0.113.7\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded_client(c.request), c.client) << c.request;
}

}  // namespace
}  // namespace ravelin

/*
 * Tests the negotiation pieces against hand-written request heads. Header lookup must stop at the
 * empty line and skip the request line. Gzip acceptance and ETag matching are checked over lists
 * of accepted and refused values. negotiated_response must decline unless a negotiable file within
 * the size limit is asked for with one of its headers, must add a validator to the plain bytes,
 * and must answer a matching validator with a 304 that has no body.
 */
#include "sq_web/http/file_response.h"

#include <gtest/gtest.h>

#include "sq_web/http/request.h"

namespace ravelin {
namespace {

TEST(FileResponse, HeaderValueFromTheHeadOnly) {
  // Accept-Encoding appears twice in differing case, and an If-None-Match appears after the empty
  // line, so the first-wins and head-only rules both show.
  const std::string req =
      "GET /P/panel.js HTTP/1.1\r\nHost: x\r\naccept-encoding:  gzip, br \r\n"
      "If-None-Match: W/\"1\"\r\nAccept-Encoding: identity\r\n\r\nIf-None-Match: body";
  EXPECT_EQ(header_value(req, "Accept-Encoding"), "gzip, br");  // any case; the first one
  EXPECT_EQ(header_value(req, "if-none-match"), "W/\"1\"");
  // "Host:" never matches: the name is compared with the text before the colon, which is "Host".
  EXPECT_FALSE(header_value(req, "Host:"));
  EXPECT_FALSE(header_value(req, "Cookie"));
  EXPECT_FALSE(header_value("GET / HTTP/1.1\r\n\r\nAccept-Encoding: gzip", "Accept-Encoding"));
  EXPECT_FALSE(header_value("Accept-Encoding: gzip", "Accept-Encoding"));  // the request line
  // Bare LF line ends are read as well as CR LF.
  EXPECT_EQ(header_value("GET / HTTP/1.0\nAccept-Encoding: gzip\n\n", "Accept-Encoding"), "gzip");
}

TEST(FileResponse, AcceptsGzip) {
  // "gzip;level=1" is accepted because a parameter other than q is ignored. "gzip;q=0.001" is
  // accepted because of its one nonzero digit.
  for (const char* yes : {"gzip", "GZIP", "deflate, gzip;q=0.5", "*", "br;q=1, gzip ; q=1",
                          "gzip;level=1", "gzip;q=0.001"})
    EXPECT_TRUE(accepts_gzip(yes)) << yes;
  // "x-gzip2" and "gzipx" show that the whole token is compared, not a substring.
  for (const char* no :
       {"", "identity", "br, deflate", "gzip;q=0", "gzip; q=0.000", "x-gzip2", "gzipx"})
    EXPECT_FALSE(accepts_gzip(no)) << no;
}

TEST(FileResponse, EtagMatching) {
  const std::string tag = content_etag("abc");
  EXPECT_EQ(tag.rfind("W/\"", 0), 0u);
  EXPECT_NE(tag, content_etag("abd"));
  EXPECT_EQ(tag, content_etag("abc"));
  // The tag without W/ must still match under weak comparison. tag.substr(0, 5), a truncated tag,
  // must not.
  const std::string strong = tag.substr(2);
  for (const std::string& yes :
       {tag, strong, std::string("*"), "\"x\", " + tag, "W/\"q\"," + strong})
    EXPECT_TRUE(etag_matches(yes, tag)) << yes;
  for (const std::string& no : {std::string(), std::string("\"x\""), tag + "x", tag.substr(0, 5)})
    EXPECT_FALSE(etag_matches(no, tag)) << no;
}

Body panel_file(std::string text) {
  Body b(std::move(text));
  b.negotiable = true;
  return b;
}

// An absent header becomes "", so that EXPECT_EQ can check for absence.
std::string field(const std::string& response, const std::string& name) {
  auto v = header_value(response, name);
  return v ? *v : "";
}

TEST(FileResponse, NegotiatedOnlyForPanelFilesWhenAsked) {
  const std::string js(5000, 'x');
  const Body file = panel_file(js);
  const std::string plain = "GET /P/panel.js HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_FALSE(negotiated_response(file, plain));  // neither header: the plain answer
  Body page(js);                                   // a generated page
  EXPECT_FALSE(negotiated_response(page, "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"));
  // One byte over the limit is enough to be declined.
  Body big = panel_file(std::string(kNegotiableFileBytes + 1, 'x'));
  EXPECT_FALSE(negotiated_response(big, "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"));

  // Asked with a stale validator and no gzip: the plain bytes with the validator added.
  auto r = negotiated_response(file, "GET / HTTP/1.1\r\nIf-None-Match: \"old\"\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "ETag"), content_etag(js));
  EXPECT_EQ(field(*r, "Content-Encoding"), "");
  EXPECT_EQ(field(*r, "Content-Length"), "5000");
  // The last 5002 bytes are the 5000 bytes of content followed by CR LF.
  EXPECT_EQ(r->substr(r->size() - 5002), js + "\r\n");
  // The plain head must still begin with its status, Server and Content-Length lines, which shows
  // that the validators were inserted after them, just before the empty line.
  EXPECT_EQ(r->rfind("HTTP/1.1 200 OK\r\nServer: Brix 0.3\r\nContent-Length: 5000\r\n", 0), 0u);

  // The validator matches: 304 without a body, whatever the encoding.
  r = negotiated_response(file, "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\nIf-None-Match: " +
                                    content_etag(js) + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u);
  EXPECT_EQ(r->substr(r->size() - 4), "\r\n\r\n");
  // A 304 carries no Content-Length, since it has no body.
  EXPECT_EQ(field(*r, "Content-Length"), "");
  EXPECT_EQ(field(*r, "ETag"), content_etag(js));
}

}  // namespace
}  // namespace ravelin

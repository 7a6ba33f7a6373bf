// Only where the build compresses (zlib found).
#include <gtest/gtest.h>
#include <zlib.h>

#include "sq_web/http/file_response.h"

namespace ravelin {
namespace {

// Window bits 15+16 accept only a gzip wrapper. Inflate runs once with Z_FINISH into a fixed 1 MiB
// buffer, so a stream that does not end within it gives "<broken>", and a failed init gives
// "<init>".
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<init>";
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<broken>";
}

TEST(FileResponse, GzipWhenTakenAndSmaller) {
  std::string js;
  // 500 near-identical lines, roughly 14 KB, which deflate shrinks well below the required
  // quarter.
  for (int i = 0; i < 500; ++i) js += "function f" + std::to_string(i) + "() { return 1; }\n";
  Body file(js);
  file.negotiable = true;
  auto r = negotiated_response(file, "GET / HTTP/1.1\r\nAccept-Encoding: gzip, br\r\n\r\n");
  ASSERT_TRUE(r);
  // +4 steps past CR LF CR LF, so head_end is where the body starts.
  const size_t head_end = r->find("\r\n\r\n") + 4;
  const std::string head = r->substr(0, head_end);
  EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << head;
  const size_t length = std::stoul(*header_value(head, "Content-Length"));
  EXPECT_LT(length, js.size() / 4);
  // The body, then the CR LF appended after it.
  EXPECT_EQ(r->size(), head_end + length + 2);  // and the CR LF every answer ends with
  EXPECT_EQ(gunzip(r->substr(head_end, length)), js);

  // Bytes that do not shrink (an image) go out as they are, still with their validator.
  std::string noise;
  // Each byte is taken from the high bits of a repeatedly multiplied x, which gives 4000 bytes
  // that deflate does not make smaller.
  for (unsigned i = 0, x = 1; i < 4000; ++i)
    noise += static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  Body image(noise);
  image.negotiable = true;
  r = negotiated_response(image, "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("Content-Encoding"), std::string::npos);
  // The body comes last, unchanged, before the closing CR LF.
  EXPECT_EQ(r->substr(r->size() - noise.size() - 2), noise + "\r\n");
}

}  // namespace
}  // namespace ravelin

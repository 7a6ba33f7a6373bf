/*
 * Builds and reads response bodies. of_file wraps a stretch of a shared BodySource, and read_all
 * gathers that stretch through repeated read_at calls. trimmed_file_body opens a file below a root
 * and narrows it to the span between the first and last non-blank byte, reading 10240-byte blocks
 * from each end instead of the whole file.
 */
#include "sq_web/core/body.h"

#include <algorithm>

namespace ravelin {

Body Body::of_file(std::shared_ptr<const BodySource> file, std::uint64_t offset,
                   std::uint64_t length) {
  Body b;
  b.file = std::move(file);
  b.offset = offset;
  b.length = length;
  return b;
}

std::string Body::read_all() const {
  if (!file) return text;
  std::string out;
  out.resize(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = file->read_at(offset + got, out.data() + got, out.size() - got);
    // read_at gives 0 at the end or on failure. The loop stops there and out shrinks to the bytes
    // got, so a file that has shrunk gives fewer bytes.
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

Body trimmed_file_body(const std::string& root, std::string_view relative) {
  std::shared_ptr<ReadFile> f = ReadFile::open_below(root, relative);
  if (!f) return {};
  constexpr std::size_t kBlock = 10240;
  char buf[kBlock];
  const std::uint64_t size = f->size();

  // First byte that is not a blank.
  std::uint64_t first = 0;
  // found is set as soon as a block holds a byte other than a blank, and first then points at that
  // byte.
  for (bool found = false; !found && first < size;) {
    std::size_t n = f->read_at(
        first, buf, static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - first)));
    if (n == 0) return {};
    std::size_t k = 0;
    while (k < n && buf[k] == ' ') ++k;
    first += k;
    found = k < n;
  }
  if (first >= size) return {};  // empty, or blanks only

  // One past the last byte that is not a blank; there is one at `first` at the latest.
  std::uint64_t end = size;
  for (;;) {
    // from stays at or above first. With first=3 and end=25000, the first read covers 14760 to
    // 25000, and the scan ends at the latest in the block that holds first.
    const std::uint64_t from = end - std::min<std::uint64_t>(kBlock, end - first);
    std::size_t want = static_cast<std::size_t>(end - from);
    std::size_t n = f->read_at(from, buf, want);
    // A short read means the file is shorter than its size said, and the body is empty.
    if (n != want) return {};
    std::size_t k = n;
    while (k > 0 && buf[k - 1] == ' ') --k;
    if (k > 0) {
      end = from + k;
      break;
    }
    end = from;
  }
  return Body::of_file(std::move(f), first, end - first);
}

}  // namespace ravelin

// Opening files of the web folder on POSIX: a walk with openat() from the folder down, each step
// with O_NOFOLLOW, so that no symbolic link below the folder is followed, not even for a moment.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sq_web/core/body.h"

namespace ravelin {

FileNameRules platform_file_name_rules() { return FileNameRules::posix; }

namespace {

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

ReadFile::~ReadFile() { ::close(fd_of(handle_)); }

std::shared_ptr<ReadFile> ReadFile::open_below(const std::string& root, std::string_view relative) {
  // The folder itself is the installation's: it may be a link.
  int dir = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string segment(
        relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start));
    const bool last = slash == std::string_view::npos;
    if (segment == ".." || (last && (segment.empty() || segment == "."))) {
      ::close(dir);
      return nullptr;
    }
    if (!last && (segment.empty() || segment == ".")) {  // "sub//x", "./x": the same folder
      start = slash + 1;
      continue;
    }
    if (!last) {
      int next = ::openat(dir, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dir);
      if (next < 0) return nullptr;
      dir = next;
      start = slash + 1;
      continue;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    int fd = ::openat(dir, segment.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<ReadFile>(
        new ReadFile(static_cast<std::intptr_t>(fd), static_cast<std::uint64_t>(st.st_size)));
  }
}

std::size_t ReadFile::read_at(std::uint64_t offset, char* buffer, std::size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_of(handle_), buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

}  // namespace ravelin

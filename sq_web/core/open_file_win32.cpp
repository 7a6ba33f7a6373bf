// Opening files of the web folder on Windows: each step below the folder is opened on its own
// without following reparse points (symbolic links, junctions), and refused when it is one.
// Unlike the POSIX walk this checks names one after the other rather than opening relative to an
// open folder, so a link swapped in between two steps by someone who can write to web/ is not
// caught; writing to web/ is the installation's matter.

#include <windows.h>

#include "sq_web/core/body.h"

namespace ravelin {

FileNameRules platform_file_name_rules() { return FileNameRules::windows; }

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Opens `path` without following a reparse point; INVALID_HANDLE_VALUE when it cannot be opened
// or is a reparse point.
HANDLE open_plain(const std::string& path, bool folder) {
  HANDLE h = CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder &&
                  (folder || GetFileType(h) == FILE_TYPE_DISK);
  if (!ok) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

ReadFile::~ReadFile() { CloseHandle(handle_of(handle_)); }

std::shared_ptr<ReadFile> ReadFile::open_below(const std::string& root, std::string_view relative) {
  // A full path with the \\?\ prefix: without it a name such as COM1, NUL or LPT1 in any folder
  // opens that device (and Wine maps COM1 to the machine's console port).
  char full[32768];
  const DWORD n = GetFullPathNameA(root.empty() ? "." : root.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return nullptr;
  std::string path = full;
  if (path.rfind("\\\\", 0) != 0) path = "\\\\?\\" + path;  // UNC paths stay as they are
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string segment(
        relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start));
    const bool folder = slash != std::string_view::npos;
    if (segment == ".." || segment.find_first_of("\\:") != std::string::npos ||
        (!folder && (segment.empty() || segment == ".")))
      return nullptr;
    // "sub//x", "./x": the same folder. The \\?\ form would keep such steps as they are.
    if (segment.empty() || segment == ".") {
      start = slash + 1;
      continue;
    }
    if (path.back() != '/' && path.back() != '\\') path += '\\';
    path += segment;
    HANDLE h = open_plain(path, folder);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (folder) {
      CloseHandle(h);
      start = slash + 1;
      continue;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
      CloseHandle(h);
      return nullptr;
    }
    return std::shared_ptr<ReadFile>(new ReadFile(reinterpret_cast<std::intptr_t>(h),
                                                  static_cast<std::uint64_t>(size.QuadPart)));
  }
}

std::size_t ReadFile::read_at(std::uint64_t offset, char* buffer, std::size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(handle_of(handle_), buffer, want, &got, &at)) return 0;
  return got;
}

}  // namespace ravelin

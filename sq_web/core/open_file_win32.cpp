// Opening files of the web folder on Windows. Windows has no openat(), so the walk goes by full
// paths, but every folder on the way is held open without FILE_SHARE_DELETE until the file is
// open: none of them can be renamed or replaced by a link meanwhile. Links (reparse points:
// symbolic links, junctions) below the folder are refused, not followed. Paths carry the \\?\
// prefix, so that a name such as COM1 or NUL is a file name, never a device.

#include <windows.h>

#include <algorithm>
#include <vector>

#include "sq_web/core/body.h"

namespace ravelin {
namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::wstring widen(std::string_view s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A segment Windows would read as something else: a stream (":"), another separator, or a name
// it trims (trailing dot or blank), besides "." and "..".
bool plain_segment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.back() == '.' || s.back() == ' ') return false;
  return s.find_first_of(":\\*?\"<>|") == std::string::npos;
}

struct Handles {
  std::vector<HANDLE> held;
  ~Handles() {
    for (HANDLE h : held) CloseHandle(h);
  }
};

// Opens `path` without following a link at its end; only what `want_folder` says is kept.
HANDLE open_step(const std::wstring& path, bool want_folder) {
  HANDLE h = CreateFileW(
      path.c_str(), want_folder ? 0 : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | (want_folder ? FILE_FLAG_BACKUP_SEMANTICS : 0),
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(h, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool ok = GetFileInformationByHandle(h, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  folder == want_folder && (want_folder || GetFileType(h) == FILE_TYPE_DISK);
  if (!ok) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

ReadFile::~ReadFile() { CloseHandle(handle_of(handle_)); }

std::shared_ptr<ReadFile> ReadFile::open_below(const std::string& root, std::string_view relative) {
  // The folder itself is the installation's: it may be a link.
  std::wstring folder = widen(root.empty() ? "." : root);
  wchar_t full[32768];
  DWORD n = GetFullPathNameW(folder.c_str(), 32768, full, nullptr);
  if (n == 0 || n >= 32768) return nullptr;
  std::wstring path = full;
  if (path.rfind(L"\\\\", 0) != 0) path = L"\\\\?\\" + path;  // local paths; UNC stay as they are
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();

  Handles handles;
  HANDLE top = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (top == INVALID_HANDLE_VALUE) return nullptr;
  handles.held.push_back(top);

  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string segment(
        relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start));
    if (!plain_segment(segment)) return nullptr;
    path += L"\\" + widen(segment);
    const bool last = slash == std::string_view::npos;
    HANDLE h = open_step(path, !last);
    if (!h) return nullptr;
    if (!last) {
      handles.held.push_back(h);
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
  OVERLAPPED at{};  // on a synchronous handle: where the read starts
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(handle_of(handle_), buffer, want, &got, &at)) return 0;  // end of file too
  return got;
}

}  // namespace ravelin

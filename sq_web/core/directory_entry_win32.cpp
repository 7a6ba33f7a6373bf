/*
 * Looks a path up in its folder's listing with FindFirstFileA, reporting only whether that entry
 * is a folder; paths holding * or ? are refused first.
 */
#include <windows.h>

#include "sq_web/core/directory_entry.h"

namespace ravelin {

std::optional<DirectoryEntry> find_directory_entry(const std::string& path) {
  if (path.find_first_of("*?") != std::string::npos) return std::nullopt;
  WIN32_FIND_DATAA data{};
  HANDLE h = FindFirstFileA(path.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(h);
  return DirectoryEntry{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

}  // namespace ravelin

#pragma once
// Windows only: whether a folder lists a path, for the Windows backends. Device files (Wine's
// Z:\dev\..., or a link to one, such as a pseudo-terminal) are listed where a status query
// (std::filesystem, GetFileAttributes) fails under Wine.

#include <optional>
#include <string>

namespace ravelin {

struct DirectoryEntry {
  bool folder = false;
};

// The entry the path's folder lists for it (FindFirstFile), found without opening anything; no
// value when there is none (a link whose target is gone is not found) or when the path holds a
// wildcard, which would match other names.
std::optional<DirectoryEntry> find_directory_entry(const std::string& path);

}  // namespace ravelin

// Access on Windows: the program's own user only (it cannot judge for another account without
// its token). Files by their read-only attribute; devices (\\.\COMn) are left to the open.

#include <filesystem>

#include "sq_web/app/user_access.h"
#include "sq_web/core/directory_entry.h"

namespace ravelin {

UserAccess::~UserAccess() = default;

namespace {

// The path without trailing separators (a root such as C:\ keeps its own): a folder's listing
// names its entries without them.
std::string without_trailing_separators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

class ProcessUser : public UserAccess {
 public:
  std::string who() const override { return "this user"; }
  std::string access_problem(const std::string& path, bool write) const override {
    if (path.rfind("\\\\.\\", 0) == 0) return "";
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st))
      return find_directory_entry(without_trailing_separators(path)) ? "" : "does not exist";
    if (write && std::filesystem::is_regular_file(st) &&
        (st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
      return "the file is read-only";
    return "";
  }
  std::string port_problem(long) const override { return ""; }
};

}  // namespace

std::unique_ptr<UserAccess> make_user_access(const std::string& name, const std::string&,
                                             std::string* error) {
  if (!name.empty()) {
    if (error) *error = "--user is not available on Windows: run --check as that user";
    return nullptr;
  }
  return std::make_unique<ProcessUser>();
}

}  // namespace ravelin

// Win32 backend of platform.h: the system's own services. Texts are the ANSI code page's, as
// the exports take them, so every call here is the "A" form. OS errors become results here and
// nowhere else.
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <winver.h>

#include <cstring>
#include <string>
#include <vector>

#include "ferrolib/platform.h"
#include "ferrolib/system.h"

namespace ferrolib::platform {
namespace {

// The shell execution record has the layout callers of 32-bit libraries know.
static_assert(sizeof(void*) != 4 || sizeof(SHELLEXECUTEINFOA) == 60);

HANDLE to_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One item of the user's regional settings, "" when the system has none.
std::string locale_text(LCTYPE item) {
  char buf[128];
  int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, item, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n - 1)) : std::string();
}

int locale_number(LCTYPE item, int low, int high) {
  const std::string text = locale_text(item);
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > high) return 0;
    v = v * 10 + (c - '0');
  }
  return !text.empty() && v >= low && v <= high ? v : 0;
}

// VerQueryValue over a block that GetFileVersionInfo read.
class SystemVersionQuery final : public VersionQuery {
 public:
  explicit SystemVersionQuery(std::vector<char> block) : block_(std::move(block)) {}

  std::optional<std::pair<std::uint32_t, std::uint32_t>> file_version() const override {
    void* p = nullptr;
    UINT len = 0;
    if (!query("\\", &p, &len) || len < sizeof(VS_FIXEDFILEINFO)) return std::nullopt;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    return std::pair{static_cast<std::uint32_t>(fixed->dwFileVersionMS),
                     static_cast<std::uint32_t>(fixed->dwFileVersionLS)};
  }

  std::optional<std::uint32_t> first_translation() const override {
    void* p = nullptr;
    UINT len = 0;
    if (!query("\\VarFileInfo\\Translation", &p, &len) || len < 4) return std::nullopt;
    std::uint32_t t;
    std::memcpy(&t, p, sizeof t);
    return t;
  }

  std::optional<std::string> text(std::string_view path) const override {
    void* p = nullptr;
    UINT len = 0;
    if (!query(std::string(path).c_str(), &p, &len)) return std::nullopt;
    const char* s = static_cast<const char*>(p);
    return std::string(s, strnlen(s, len));
  }

  std::string language_name(std::uint16_t langid) const override {
    char name[128];
    // The count may or may not include the NUL (Wine counts it): take the text up to it.
    const DWORD n = VerLanguageNameA(langid, name, sizeof name);
    return n > 0 ? std::string(name, strnlen(name, sizeof name)) : std::string();
  }

 private:
  bool query(const char* path, void** p, UINT* len) const {
    // VerQueryValueA takes a non-const block; it does not change it.
    return VerQueryValueA(const_cast<char*>(block_.data()), path, p, len) != 0 && *p != nullptr;
  }

  std::vector<char> block_;
};

}  // namespace

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(to_handle(handle_));
}

bool InputFile::open(const char* path) {
  if (handle_ != -1 || path == nullptr || *path == '\0') return false;
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;  // a directory never opens without backup flags
  LARGE_INTEGER size;
  // Only files on a disk: no pipe, console or device can stall or flood the caller.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart < 0) {
    CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

long long InputFile::read(void* buffer, std::size_t n) {
  if (handle_ == -1) return -1;
  DWORD got = 0;
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!ReadFile(to_handle(handle_), buffer, want, &got, nullptr)) return -1;
  return got;
}

bool InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t n) {
  if (handle_ == -1) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(to_handle(handle_), out, want, &got, &at) || got == 0) return false;
    out += got;
    offset += got;
    n -= got;
  }
  return true;
}

RegionalSettings read_user_regional_settings() {
  RegionalSettings rs;
  const std::string decimal = locale_text(LOCALE_SDECIMAL);
  const std::string thousands = locale_text(LOCALE_STHOUSAND);
  if (!decimal.empty()) rs.decimal = decimal[0];
  if (!thousands.empty()) rs.thousands = thousands[0];
  rs.currency = locale_text(LOCALE_SCURRENCY);
  rs.positive_format = locale_number(LOCALE_ICURRENCY, 0, 3);
  rs.negative_format = locale_number(LOCALE_INEGCURR, 0, 15);
  return rs;
}

std::optional<VersionInfo> file_version_info(const char* path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path, 0, size, block.data())) return std::nullopt;
  return version_info_from(SystemVersionQuery(std::move(block)));
}

std::uint32_t shell_execute(std::uintptr_t window, const char* file, const char* parameters,
                            const char* directory) {
  // Empty texts go to the shell as null pointers.
  auto text_or_null = [](const char* s) { return s != nullptr && *s != '\0' ? s : nullptr; };
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_ASYNCOK;  // return without waiting for the shell to finish
  info.hwnd = reinterpret_cast<HWND>(window);
  info.lpVerb = nullptr;  // the file's default action
  info.lpFile = text_or_null(file);
  info.lpParameters = text_or_null(parameters);
  info.lpDirectory = text_or_null(directory);
  info.nShow = SW_SHOW;
  if (ShellExecuteExA(&info)) return 0;
  const DWORD err = GetLastError();
  // The shell also puts its own code (SE_ERR_*) into hInstApp. Windows sets the last error to the
  // same cause; Wine leaves it unset (or at ERROR_GEN_FAILURE), so the shell's code decides.
  switch (reinterpret_cast<std::uintptr_t>(info.hInstApp)) {
    case SE_ERR_FNF:
      return win_error::kFileNotFound;
    case SE_ERR_PNF:
      return win_error::kPathNotFound;
    case SE_ERR_ACCESSDENIED:
      return win_error::kAccessDenied;
    case SE_ERR_OOM:
      return win_error::kNotEnoughMemory;
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return win_error::kNoAssociation;
    default:
      return err != 0 ? err : win_error::kGenFailure;
  }
}

bool message_beep(std::uint32_t type) { return MessageBeep(type) != 0; }

void* module_function(std::uintptr_t module, const char* name) {
  if (module == 0 || name == nullptr) return nullptr;
  // Only the base address of a module the loader holds counts: GetProcAddress would read the
  // headers at any other address.
  HMODULE found = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(module), &found) ||
      found != reinterpret_cast<HMODULE>(module)) {
    return nullptr;
  }
  return reinterpret_cast<void*>(GetProcAddress(found, name));
}

}  // namespace ferrolib::platform

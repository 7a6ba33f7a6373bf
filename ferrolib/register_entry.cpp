// The register-convention exports where the platform has a single calling convention (x86-64
// and others): plain functions.
#include "ferrolib/register_entry.h"

extern "C" {

FERRO_API int32_t FERRO_REGISTER _RunShellExe(ferro_handle window, const char* file,
                                              const char* parameters, const char* directory,
                                              int32_t reserved) {
  return ferrolib_run_shell_exe(window, file, parameters, directory, reserved);
}

FERRO_API int32_t FERRO_REGISTER _Beep(uint32_t type) { return ferrolib_beep(type); }

FERRO_API uint32_t FERRO_REGISTER _WinColor(uint32_t code) { return ferrolib_win_color(code); }

}  // extern "C"

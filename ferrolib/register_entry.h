#pragma once
// The three exports in the library's register convention (_RunShellExe, _Beep, _WinColor) are
// entries that pass their arguments on to these functions in the compiler's own convention
// (cdecl on 32-bit x86). register_entry.cpp is the entry on targets with one calling convention;
// register_entry_i386.cpp has the 32-bit x86 entry stubs. The fixed assembler names let the
// stubs call them on every 32-bit target, with or without a leading underscore.
#include <cstdint>

#include "ferrolib/ferrolib.h"

extern "C" {
std::int32_t ferrolib_run_shell_exe(ferro_handle window, const char* file, const char* parameters,
                                    const char* directory,
                                    std::int32_t reserved) __asm__("ferrolib_run_shell_exe");
std::int32_t ferrolib_beep(std::uint32_t type) __asm__("ferrolib_beep");
std::uint32_t ferrolib_win_color(std::uint32_t code) __asm__("ferrolib_win_color");
}

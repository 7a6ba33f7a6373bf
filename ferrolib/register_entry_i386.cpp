// Entry stubs of the register-convention exports on 32-bit x86. The caller passes the first
// three arguments in EAX, EDX and ECX and pushes the further ones from left to right (so the last
// argument lies next to the return address); the called function removes them and returns its
// result in EAX. Each stub pushes the arguments again in cdecl order, aligns the stack to 16
// bytes for the compiled code, calls the function of register_entry.h and returns with
// `ret <stack bytes>`. EBX, ESI, EDI and EBP are kept, as in both conventions.
#include "ferrolib/register_entry.h"

// Assembler names: decorated as the compiler decorates stdcall names for PE (_name@bytes, the
// bytes of all arguments, registers included), plain for ELF.
#if defined(_WIN32)
#define FERRO_ENTRY(name, bytes) "_" #name "@" #bytes
#define FERRO_FUNCTION_TYPE(sym) ".def " sym "; .scl 2; .type 32; .endef\n"
#else
#define FERRO_ENTRY(name, bytes) #name
#define FERRO_FUNCTION_TYPE(sym) ".type " sym ", @function\n"
#endif

#define FERRO_STUB_BEGIN(sym)                                       \
  ".globl " sym "\n" FERRO_FUNCTION_TYPE(sym) ".p2align 4\n" sym    \
                                              ":\n"                 \
                                              "  pushl %ebp\n"      \
                                              "  movl %esp, %ebp\n" \
                                              "  andl $-16, %esp\n"

// _RunShellExe(window EAX, file EDX, parameters ECX, directory, reserved): on entry
// 8(%ebp) is `reserved` (pushed last) and 12(%ebp) is `directory`.
__asm__(".text\n" FERRO_STUB_BEGIN(FERRO_ENTRY(
    _RunShellExe,
    20)) "  subl $12, %esp\n"  // 12 + 5 arguments = 32 bytes: aligned at the call
         "  pushl 8(%ebp)\n"   // reserved
         "  pushl 12(%ebp)\n"  // directory
         "  pushl %ecx\n"      // parameters
         "  pushl %edx\n"      // file
         "  pushl %eax\n"      // window
         "  call ferrolib_run_shell_exe\n"
         "  movl %ebp, %esp\n"
         "  popl %ebp\n"
         "  ret $8\n");

// _Beep(type EAX) and _WinColor(code EAX): nothing on the stack to remove.
__asm__(".text\n" FERRO_STUB_BEGIN(FERRO_ENTRY(
    _Beep,
    4)) "  subl $12, %esp\n"
        "  pushl %eax\n"
        "  call ferrolib_beep\n"
        "  movl %ebp, %esp\n"
        "  popl %ebp\n"
        "  ret\n");

__asm__(".text\n" FERRO_STUB_BEGIN(FERRO_ENTRY(
    _WinColor,
    4)) "  subl $12, %esp\n"
        "  pushl %eax\n"
        "  call ferrolib_win_color\n"
        "  movl %ebp, %esp\n"
        "  popl %ebp\n"
        "  ret\n");

/* ferrolib as an outside C caller sees it: the library loaded at run time (LoadLibrary or dlopen),
 * every export found by its plain name and called. The twelve standard-convention exports are
 * called through the prototypes of ferrolib.h. On 32-bit x86 the three register-convention
 * exports are called the way their callers do it: the first three arguments in EAX, EDX and ECX,
 * further ones pushed from left to right, the callee removing them; the caller checks that ESP
 * is the same before the pushes and after the return, and that EBX, ESI and EDI are kept.
 *
 * Usage: ferrolib_conventions_test LIBRARY FAKE_ADS_LIBRARY
 * Runs in the current directory (it writes a few files there). Prints one line per check and
 * "N passed, M failed"; exit status 0 when all passed. The process runs under LC_ALL=de_DE.UTF-8
 * (comma as decimal separator).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ferrolib/ferrolib.h"

#if defined(_WIN32)
#include <windows.h>
static void* open_library(const char* path) { return (void*)LoadLibraryA(path); }
/* The shell reports a failed start in a message box before it returns; answer it as a user
 * would. */
static BOOL CALLBACK answer_window(HWND w, LPARAM unused) {
  DWORD pid = 0;
  char cls[16] = "";
  (void)unused;
  GetWindowThreadProcessId(w, &pid);
  GetClassNameA(w, cls, sizeof cls);
  if (pid == GetCurrentProcessId() && strcmp(cls, "#32770") == 0) {
    PostMessageA(w, WM_COMMAND, IDOK, 0);
  }
  return TRUE;
}
static DWORD WINAPI answer_message_boxes(void* unused) {
  (void)unused;
  for (;;) {
    EnumWindows(answer_window, 0);
    Sleep(50);
  }
  return 0;
}
static void* find(void* library, const char* name) {
  return (void*)GetProcAddress((HMODULE)library, name);
}
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
static void* open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* find(void* library, const char* name) { return dlsym(library, name); }
#endif

static int passed, failed;

static void check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (ok) {
    ++passed;
  } else {
    ++failed;
  }
}

static void* library;

/* The export `name`, or a failed check. */
static void* export_named(const char* name) {
  void* p = find(library, name);
  if (p == NULL) {
    char what[96];
    snprintf(what, sizeof what, "export %s found by its plain name", name);
    check(0, what);
  }
  return p;
}

#define LOAD(name) ((__typeof__(&name))export_named(#name))

#if defined(__i386__)
/* The register-convention caller: fn(EAX, EDX, ECX, stack[0], ..., stack[n-1]) with stack[0]
 * pushed first. *esp_change receives ESP after the return minus ESP before the pushes (0 when the
 * callee removed exactly its stack arguments); *kept is 1 when EBX, ESI and EDI came back. */
int32_t register_call(void* fn, uint32_t eax, uint32_t edx, uint32_t ecx, const uint32_t* stack,
                      uint32_t n, int32_t* esp_change,
                      int32_t* kept) __asm__("ferro_register_call");
__asm__(
    ".text\n"
    ".globl ferro_register_call\n"
    "ferro_register_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    /* 8(%ebp) fn, 12 eax, 16 edx, 20 ecx, 24 stack, 28 n, 32 esp_change, 36 kept */
    "  movl 24(%ebp), %esi\n"
    "  movl 28(%ebp), %ecx\n"
    "  movl %esp, %edi\n" /* ESP before the pushes */
    "  xorl %edx, %edx\n"
    "1:\n"
    "  cmpl %ecx, %edx\n"
    "  jae 2f\n"
    "  pushl (%esi,%edx,4)\n" /* left to right */
    "  incl %edx\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl $0x5EB5EB5E, %ebx\n" /* a marker in EBX; ESI and EDI hold known values too */
    "  movl 12(%ebp), %eax\n"
    "  movl 16(%ebp), %edx\n"
    "  movl 20(%ebp), %ecx\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %edi, %ecx\n"
    "  movl 32(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  xorl %ecx, %ecx\n"
    "  cmpl $0x5EB5EB5E, %ebx\n"
    "  jne 3f\n"
    "  cmpl 24(%ebp), %esi\n"
    "  jne 3f\n"
    "  leal -12(%ebp), %edx\n"
    "  cmpl %edx, %edi\n"
    "  jne 3f\n"
    "  incl %ecx\n"
    "3:\n"
    "  movl 36(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  movl %edi, %esp\n" /* whatever the callee did */
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

static int32_t call_register(const char* name, void* fn, uint32_t eax, uint32_t edx, uint32_t ecx,
                             const uint32_t* stack, uint32_t n) {
  int32_t esp_change = -1, kept = 0;
  int32_t r = register_call(fn, eax, edx, ecx, stack, n, &esp_change, &kept);
  char what[128];
  snprintf(what, sizeof what, "%s: ESP unchanged (change %d) and EBX, ESI, EDI kept", name,
           (int)esp_change);
  check(esp_change == 0 && kept, what);
  return r;
}

static int32_t run_shell_exe(void* fn, const char* file, const char* parameters,
                             const char* directory, int32_t reserved) {
  const uint32_t stack[2] = {(uint32_t)(uintptr_t)directory, (uint32_t)reserved};
  return call_register("_RunShellExe", fn, 0, (uint32_t)(uintptr_t)file,
                       (uint32_t)(uintptr_t)parameters, stack, 2);
}
static int32_t beep(void* fn, uint32_t type) {
  return call_register("_Beep", fn, type, 0, 0, NULL, 0);
}
static uint32_t win_color(void* fn, uint32_t code) {
  return (uint32_t)call_register("_WinColor", fn, code, 0, 0, NULL, 0);
}
#else
/* One calling convention: the prototypes of ferrolib.h. */
static int32_t run_shell_exe(void* fn, const char* file, const char* parameters,
                             const char* directory, int32_t reserved) {
  return ((__typeof__(&_RunShellExe))fn)(0, file, parameters, directory, reserved);
}
static int32_t beep(void* fn, uint32_t type) { return ((__typeof__(&_Beep))fn)(type); }
static uint32_t win_color(void* fn, uint32_t code) { return ((__typeof__(&_WinColor))fn)(code); }
#endif

static int file_exists(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f) fclose(f);
  return f != NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY FAKE_ADS_LIBRARY\n", argv[0]);
    return 2;
  }
#if defined(_WIN32)
  CreateThread(NULL, 0, answer_message_boxes, NULL, 0, NULL);
#endif
  library = open_library(argv[1]);
  check(library != NULL, "library loads");
  if (library == NULL) return 1;

  char text[256];
  double value, result;

  /* Checksums. */
  check(LOAD(qvx_CRC16)("123456789") == 0x31C3, "qvx_CRC16 check value");
  check(LOAD(qvx_CRC32)("123456789") == 0xCBF43926u, "qvx_CRC32 check value");
  FILE* f = fopen("conventions_crc.txt", "wb");
  fputs("123456789", f);
  fclose(f);
  check(LOAD(qvx_FileCRC32)("conventions_crc.txt") == 0xCBF43926u, "qvx_FileCRC32 of a file");

  /* Version information: no such file; the length stays. */
  uint32_t len = sizeof text;
  check(LOAD(QvxGetVersionInfoEx)("no-such-file.dll", text, &len) == -1 && len == sizeof text,
        "QvxGetVersionInfoEx of a missing file");
#if defined(_WIN32)
  /* The DLL's own version resource: file version, company, description, internal name,
   * copyright, original name, product, product version. */
  len = sizeof text;
  check(LOAD(QvxGetVersionInfoEx)(argv[1], text, &len) == 0 &&
            strncmp(text, FERROLIB_VERSION "\xFEthe ravelin developers\xFE",
                    strlen(FERROLIB_VERSION) + 24) == 0 &&
            strstr(text,
                   "\xFE"
                   "ferrolib.dll\xFEravelin\xFE" FERROLIB_VERSION "\xFE") != NULL,
        "QvxGetVersionInfoEx of the library itself");
#endif

  /* Numbers, with the comma of the German regional settings. */
  value = 3.14159;
  check(LOAD(_FloatStr)(text, 15, 2, &value) == 4 && strcmp(text, "3,14") == 0, "_FloatStr");
  value = 1234.5;
  check(LOAD(_FloatToString)(text, &value) == 6 && strcmp(text, "1234,5") == 0, "_FloatToString");
  check(LOAD(_FloatToStringE)(text, &value) == 6 && strcmp(text, "1234.5") == 0, "_FloatToStringE");
  check(LOAD(_CurrencyToString)(text, 2, &value) > 9 && strncmp(text, "1.234,50 ", 9) == 0,
        "_CurrencyToString");
  result = 0;
  check(LOAD(_StringToFloat)("1.234,56", &result) == 0 && result == 1234.56, "_StringToFloat");
  check(LOAD(_StringToFloat)("12-3", &result) == 101 && result == 1234.56,
        "_StringToFloat failure leaves the result");
  check(LOAD(_StringToCurrency)("12,34567", &result) == 0 && result == 12.3457,
        "_StringToCurrency");
  /* A 64-bit result: both halves (EDX:EAX on 32-bit x86). */
  value = 3.5;
  check(LOAD(_PDouble2Int)(&value) == 4, "_PDouble2Int of 3.5");
  value = -1234567890123.5;
  check(LOAD(_PDouble2Int)(&value) == -1234567890124LL, "_PDouble2Int of a 41-bit value");

  /* System helpers. */
  void* run = export_named("_RunShellExe");
  void* sound = export_named("_Beep");
  void* color = export_named("_WinColor");
  if (run && sound && color) {
    check(run_shell_exe(run, "no-such-program.exe", "", "", 7) == 2,
          "_RunShellExe of a missing file gives 2");
    /* A program that writes a marker into the directory given: the parameters (ECX) and the
     * directory (pushed first) both arrive; the reserved argument (pushed last) has no effect. */
    remove("conventions_dir/marker.txt");
#if defined(_WIN32)
    CreateDirectoryA("conventions_dir", NULL);
    const int32_t started =
        run_shell_exe(run, "cmd.exe", "/c echo started> marker.txt", "conventions_dir", 0x1234);
#else
    mkdir("conventions_dir", 0700);
    f = fopen("conventions_dir/mark.sh", "w");
    fputs("#!/bin/sh\necho \"$1\" > marker.tmp && mv marker.tmp marker.txt\n", f);
    fclose(f);
    chmod("conventions_dir/mark.sh", 0700);
    char program[1200];
    if (getcwd(program, 1000) == NULL) program[0] = '\0';
    strcat(program, "/conventions_dir/mark.sh");
    const int32_t started = run_shell_exe(run, program, "started", "conventions_dir", 0x1234);
#endif
    int marker = 0;
    for (int i = 0; i < 400 && !marker; ++i) {
      marker = file_exists("conventions_dir/marker.txt");
#if defined(_WIN32)
      Sleep(50);
#else
      usleep(50000);
#endif
    }
    check(started == 0 && marker, "_RunShellExe starts a program with parameters in a directory");
    const int32_t beeped = beep(sound, 0xFFFFFFFFu);
    check(beeped == 0 || beeped == 1, "_Beep answers 0 or 1");
    check(win_color(color, 0xFF000005u) == 0xFF000005u, "_WinColor of an accepted code");
    check(win_color(color, 0xFF000008u) == 0, "_WinColor of a refused code");
  }

  void* ads = open_library(argv[2]);
  check(ads != NULL, "database stand-in loads");
  value = 0.5;
  check(LOAD(_AdsSetRelKeyPos)((ferro_handle)ads, 42, &value) == 101 && value == 0.0,
        "_AdsSetRelKeyPos calls the module's function");
  value = 0.5;
  check(LOAD(_AdsSetRelKeyPos)((ferro_handle)0x10000, 42, &value) == 101 && value == 127.0,
        "_AdsSetRelKeyPos with a handle that is no module");

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

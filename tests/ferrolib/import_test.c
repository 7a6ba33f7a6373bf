/* A C caller linked against ferrolib's import library through ferrolib.h, as outside programs
 * build against it: the build proves that every declared name links (on 32-bit x86 the header's
 * decorated names import the DLL's plain ones); the run calls a few of them. */
#include <stdio.h>

#include "ferrolib/ferrolib.h"

int main(void) {
  double value = 2.5;
  char text[64];
  int failed = 0;
  failed += qvx_CRC32("123456789") != 0xCBF43926u;
  failed += _PDouble2Int(&value) != 2;
  failed += _FloatToStringE(text, &value) != 3;
  failed += _WinColor(0xFF000005u) != 0xFF000005u;
  /* Referenced so that they must link; not called (no start, no sound). */
  void* volatile more[] = {
      (void*)qvx_CRC16,      (void*)qvx_FileCRC32,     (void*)QvxGetVersionInfoEx,
      (void*)_FloatStr,      (void*)_FloatToString,    (void*)_CurrencyToString,
      (void*)_StringToFloat, (void*)_StringToCurrency, (void*)_RunShellExe,
      (void*)_Beep,          (void*)_AdsSetRelKeyPos};
  (void)more;
  printf("%d passed, %d failed\n", 4 - failed, failed);
  return failed ? 1 : 0;
}

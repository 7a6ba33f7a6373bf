// A stand-in for the database client library whose "AdsSetRelKeyPos" _AdsSetRelKeyPos calls:
// 0 for the index handle 42 and a position in [0, 1], 5072 for 42 and any other position, and
// 0xFFFFFFFF (-1 as a signed result code) for every other handle. Like the real library it uses
// the standard convention on 32-bit x86 and exports the plain name.
#include <cstdint>

#if defined(_WIN32)
#define FAKE_ADS_EXPORT __declspec(dllexport)
#else
#define FAKE_ADS_EXPORT __attribute__((visibility("default")))
#endif
#if defined(__i386__)
#define FAKE_ADS_STDCALL __attribute__((stdcall))
#else
#define FAKE_ADS_STDCALL
#endif

extern "C" FAKE_ADS_EXPORT std::uint32_t FAKE_ADS_STDCALL AdsSetRelKeyPos(std::uintptr_t index,
                                                                          double position) {
  if (index != 42) return 0xFFFFFFFFu;
  return position >= 0.0 && position <= 1.0 ? 0u : 5072u;
}

// Variants of the terminal-information library for hostprobe's tests, each
// built under the stand-in's file name into its own directory.  ZX_VARIANT:
// 0 writes nothing, 1 writes "abc\0def", 2 writes 343 non-zero bytes, 3
// fills all 344 bytes with non-zero bytes.  Each also records the length it
// was handed in the text's place when asked (variant 4).  Variants 5 and 6
// fail as a vendor's C++ code may: a std::exception with a text that is not
// UTF-8, and a thrown value of no exception class at all.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ctp_sysinfo.h"

__attribute__((visibility("default"))) int CTP_GetSystemInfo(char* pSystemInfo, int& nLen) {
#if ZX_VARIANT == 1
  std::memcpy(pSystemInfo, "abc\0def", 8);
#elif ZX_VARIANT == 2
  std::memset(pSystemInfo, 'x', 343);
#elif ZX_VARIANT == 3
  std::memset(pSystemInfo, 'y', 344);
#elif ZX_VARIANT == 4
  std::snprintf(pSystemInfo, 16, "%d", nLen);
#elif ZX_VARIANT == 5
  std::memcpy(pSystemInfo, "partial", 8);
  throw std::runtime_error("collection failed \xff\xfe");  // bytes that are no UTF-8
#elif ZX_VARIANT == 6
  throw 42;
#else
  (void)pSystemInfo;
#endif
  nLen = -7;  // whatever it leaves here is not used
  return -1;  // nor is its result
}

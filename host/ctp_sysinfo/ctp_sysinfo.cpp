// Stand-in for the CTP terminal-information collection library: reports
// only the host name and uname() (system, release, machine) as one short
// text, within the length given and NUL-terminated.  It reads no files,
// network interfaces, hardware serials or environment.
#include "ctp_sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

__attribute__((visibility("default"))) int CTP_GetSystemInfo(char* pSystemInfo, int& nLen) {
  if (!pSystemInfo || nLen <= 0) return -1;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  struct utsname u {};
  if (uname(&u) != 0) return -1;
  const int n = std::snprintf(pSystemInfo, static_cast<std::size_t>(nLen), "host=%s;sys=%s;rel=%s;mach=%s",
                              host, u.sysname, u.release, u.machine);
  if (n < 0) return -1;
  nLen = n < nLen ? n : nLen - 1;
  return 0;
}

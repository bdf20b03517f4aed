// Our declaration of the one function of the CTP terminal-information
// collection library that hostprobe calls: it writes the terminal's
// information as text into a caller's buffer and takes the length by
// reference.  The vendor's library is not on this machine; ctp_sysinfo.cpp
// is a stand-in with the same function.
#pragma once

int CTP_GetSystemInfo(char* pSystemInfo, int& nLen);

// SPDX-License-Identifier: Apache-2.0
// The library entry routine of the Windows build. The filter keeps no state,
// so there is nothing to set up or tear down on any notification.
#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
#endif

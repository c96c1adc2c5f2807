// The smallest program Wine can start: no C run-time, one import, nothing done. Built twice: as the
// setup program of the peer benchmark, which must cost nothing but its own start, and with a short wait,
// as the private-memory baseline of a process that Wine has fully started; and with one call into each
// library the bootstrapper imports, for what loading them costs under Wine.
#include <windows.h>

extern "C" void __stdcall ExitZeroEntry() {
#ifdef EXIT_ZERO_HOLD_MS
  // Long enough for a 1 ms sampler to see the resident pages settle after the start.
  Sleep(EXIT_ZERO_HOLD_MS);
#endif
#ifdef EXIT_ZERO_PRODUCT_IMPORTS
  RegCloseKey(HKEY_CURRENT_USER);  // a predefined key: nothing is closed
#endif
  ExitProcess(0);
}

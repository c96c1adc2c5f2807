// run-exact PROGRAM COMMAND-LINE: starts PROGRAM with COMMAND-LINE exactly as given, waits, prints the
// whole 32-bit exit code (Linux sees only its low 8 bits) and exits with it.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fwprintf(stderr, L"usage: run-exact PROGRAM COMMAND-LINE\n");
    return 2;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], argv[2], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    fwprintf(stderr, L"run-exact: cannot start %ls: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  wprintf(L"exit code %lu (0x%08lX)\n", exitCode, exitCode);
  return static_cast<int>(exitCode);
}

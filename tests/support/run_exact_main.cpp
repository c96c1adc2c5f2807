// run-exact PROGRAM COMMAND-LINE: starts PROGRAM with COMMAND-LINE exactly as given, waits, prints the
// whole 32-bit exit code (Linux sees only its low 8 bits) and exits with it.
#include <windows.h>

#include <cstdio>

#include "process.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fwprintf(stderr, L"usage: run-exact PROGRAM COMMAND-LINE\n");
    return 2;
  }
  // A start that Wine fails now and then under load is retried as the tests' own starts are.
  HANDLE process = StartExact(argv[1], argv[2]);
  if (process == nullptr) {
    fwprintf(stderr, L"run-exact: cannot start %ls: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  WaitForSingleObject(process, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process, &exitCode);
  CloseHandle(process);
  wprintf(L"exit code %lu (0x%08lX)\n", exitCode, exitCode);
  return static_cast<int>(exitCode);
}

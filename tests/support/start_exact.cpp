// StartExact, free of the test framework: run-exact.exe starts its program through it as well.
#include "process.h"

#include <vector>

HANDLE StartExact(const std::wstring& application, const std::wstring& commandLine) {
  // CreateProcessW may write to the command line, so it gets a copy of its own.
  std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
  writable.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // Wine answers ERROR_INTERNAL_ERROR when the new process's Unix side ends before it has reached the
  // server (a fork or exec that failed, seen now and then on a loaded machine): none of the program has
  // run yet, so starting it again is safe and is what a Windows start would have done in the first place.
  constexpr int kStartTries = 3;
  for (int tries = 1;; ++tries) {
    if (CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
      break;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || tries == kStartTries) return nullptr;
    Sleep(100);
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

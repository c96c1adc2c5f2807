#include "process.h"

#include <gtest/gtest.h>

ExactRun RunExact(const std::wstring& application, const std::wstring& commandLine, DWORD timeoutMilliseconds) {
  ExactRun run;
  HANDLE process = StartExact(application, commandLine);
  if (process == nullptr) {
    run.startError = GetLastError();
    return run;
  }
  run.started = true;
  if (WaitForSingleObject(process, timeoutMilliseconds) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "still running after " << timeoutMilliseconds << " ms; terminated";
    TerminateProcess(process, 0xDEAD);
    // TerminateProcess does not wait for the end; without this wait the exit code could still read
    // as STILL_ACTIVE instead of 0xDEAD.
    WaitForSingleObject(process, INFINITE);
  }
  GetExitCodeProcess(process, &run.exitCode);
  CloseHandle(process);
  return run;
}

bool RunningUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::wstring BinaryDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L'\\') + 1);
}

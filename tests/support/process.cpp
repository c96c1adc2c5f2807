#include "process.h"

#include <gtest/gtest.h>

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
    WaitForSingleObject(process, INFINITE);
  }
  GetExitCodeProcess(process, &run.exitCode);
  CloseHandle(process);
  return run;
}

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring BinaryDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L'\\') + 1);
}

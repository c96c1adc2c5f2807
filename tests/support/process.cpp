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
  if (!CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return nullptr;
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

std::wstring BinaryDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L'\\') + 1);
}

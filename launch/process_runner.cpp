#include "launch/process_runner.h"

#include <windows.h>

#include "text/holders.h"

RunOutcome RunAndWait(const wchar_t* applicationPath, CommandBuffer& commandLine, uint32_t fileNotFoundCode,
                      uint32_t pathNotFoundCode, uint32_t startFailedCode) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started;
  FillBytes(&started, 0, sizeof(started));

  // The command line goes in writable: CreateProcessW may change it during the call. No environment block
  // and no directory, so the child gets this process's environment and current directory.
  if (!CreateProcessW(applicationPath, commandLine.chars, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &started)) {
    const DWORD error = GetLastError();
    // For the two not-found cases what the path looks like says more than the error does.
    const DWORD attributes = GetFileAttributesW(applicationPath);
    if (error == ERROR_FILE_NOT_FOUND) return MakeOutcome(fileNotFoundCode, attributes);
    if (error == ERROR_PATH_NOT_FOUND) return MakeOutcome(pathNotFoundCode, attributes);
    return MakeOutcome(startFailedCode, error);
  }

  HandleHolder process(started.hProcess);
  CloseHandle(started.hThread);  // only the process is waited on

  DWORD exitCode = 0;
  if (WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.Get(), &exitCode)) {
    // Taken before the holder closes the process handle.
    return MakeOutcome(kExitWaitFailed, GetLastError());
  }
  return MakeOutcome(exitCode);
}

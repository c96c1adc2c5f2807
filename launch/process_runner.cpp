#include "launch/process_runner.h"

#include <windows.h>

#include "text/holders.h"
#include "unpack/file_seal.h"

namespace {

RunOutcome StartFailure(const wchar_t* applicationPath, DWORD error, uint32_t fileNotFoundCode,
                        uint32_t pathNotFoundCode, uint32_t startFailedCode) {
  // For the two not-found cases what the path looks like says more than the error does.
  const DWORD attributes = GetFileAttributesW(applicationPath);
  if (error == ERROR_FILE_NOT_FOUND) return MakeOutcome(fileNotFoundCode, attributes);
  if (error == ERROR_PATH_NOT_FOUND) return MakeOutcome(pathNotFoundCode, attributes);
  return MakeOutcome(startFailedCode, error);
}

}  // namespace

RunOutcome RunAndWait(const wchar_t* applicationPath, CommandBuffer& commandLine, uint32_t fileNotFoundCode,
                      uint32_t pathNotFoundCode, uint32_t startFailedCode, FileHolder* heldProgram) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started;
  FillBytes(&started, 0, sizeof(started));

  // A program that cannot be held from here to its start cannot be started.
  if (heldProgram != nullptr && !heldProgram->IsValid() && !HoldFile(applicationPath, *heldProgram)) {
    return StartFailure(applicationPath, GetLastError(), fileNotFoundCode, pathNotFoundCode, startFailedCode);
  }
  // The command line goes in writable: CreateProcessW may change it during the call. No environment block
  // and no directory, so the child gets this process's environment and current directory.
  const bool startedProgram = CreateProcessW(applicationPath, commandLine.chars, nullptr, nullptr, FALSE,
                                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started) != FALSE;
  // The running program has its image; what the holder kept from change until now may go (the holder keeps
  // the start's error).
  if (heldProgram != nullptr) heldProgram->Release();
  if (!startedProgram) {
    return StartFailure(applicationPath, GetLastError(), fileNotFoundCode, pathNotFoundCode, startFailedCode);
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

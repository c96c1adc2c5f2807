#pragma once
// How a run, and each of its phases, ended: the process exit code and a detail that stays inside the
// process (normally a Windows error code). In memory it is the 64-bit word of exit code (low half) and
// detail (high half).
#include <stdint.h>

struct RunOutcome {
  uint32_t exitCode;
  uint32_t detail;
};

constexpr RunOutcome MakeOutcome(uint32_t exitCode, uint32_t detail = 0) { return RunOutcome{exitCode, detail}; }
constexpr uint64_t PackOutcome(RunOutcome outcome) {
  return (static_cast<uint64_t>(outcome.detail) << 32) | outcome.exitCode;
}
constexpr bool Succeeded(RunOutcome outcome) { return outcome.exitCode == 0; }

// Every exit code of the bootstrapper's own. Any other non-zero exit code is a setup program's, passed on.
enum ExitCode : uint32_t {
  kExitSuccess = 0,
  kExitNoArguments = 101,       // the command line cannot be split; detail: the last error
  kExitCommandTooLong = 105,    // a setup path or command line does not fit its buffer
  kExitWaitFailed = 107,        // a child started but waiting for it failed; detail: the error
  kExitPathTooLong = 108,       // a path does not fit a PathBuffer (also the executable's own path)
  kExitNoWorkDirectory = 109,   // ten attempts to create the work directory failed
  kExitNoInstalledSetup = 110,  // patch route: the installed setup program cannot be located
  kExitInstalledVersionMismatch = 111,
  kExitArchivePayload = 112,         // archive payload missing, misnamed or not written
  kExitSetupPayload = 115,           // setup payload missing, misnamed or not expanded
  kExitSetupPayloadWrite = 116,      // the setup payload's file cannot be written
  kExitWorkDirectorySecurity = 117,  // the work directory's access list cannot be built; detail: the error
  kExitUnsupportedMode = 118,        // "--cleanup" or "--tessik-frame" was given
  kExitPatchSetupNotFound = 119,
  kExitPatchSetupPathNotFound = 120,
  kExitPatchSetupStartFailed = 121,
  kExitSetupNotFound = 122,
  kExitSetupPathNotFound = 123,
  kExitSetupStartFailed = 124,
  // The executable's own path cannot be had, or holds no backslash; detail: the last error, or 0.
  kExitOwnPathUnusable = 125,
};

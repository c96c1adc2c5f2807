#pragma once
// Starting programs from a test with an exact command line, and finding the binaries built beside it.
#include <windows.h>

#include <string>

struct ExactRun {
  bool started = false;
  DWORD startError = 0;  // GetLastError of a failed start
  DWORD exitCode = 0;    // the whole 32-bit exit code, as GetExitCodeProcess gives it
};

// Runs `application` with `commandLine` exactly as given (its first token included) and waits for it.
// A run still going after `timeoutMilliseconds` is terminated and fails the current test.
ExactRun RunExact(const std::wstring& application, const std::wstring& commandLine, DWORD timeoutMilliseconds = 60000);

// Where a started program's output goes and where it runs. With an output handle the program inherits the
// caller's inheritable handles, so that it can write to them.
struct StartDetails {
  HANDLE output = nullptr;  // standard output, and standard error unless `errors` is given
  HANDLE errors = nullptr;
  std::wstring folder;  // the working folder; the caller's when empty
};

// Starts a program without waiting; the caller owns the process handle. Null when the start failed, with
// the last error set.
HANDLE StartExact(const std::wstring& application, const std::wstring& commandLine,
                  const StartDetails& details = StartDetails());

// Whether the test runs under Wine rather than Windows, for the few behaviours where the two differ.
bool RunningUnderWine();

// The folder of the running test binary, ending in a backslash: the build puts the product, the test
// helpers and the fixtures there too.
std::wstring BinaryDirectory();

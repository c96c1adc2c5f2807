// StartExact, free of the test framework: run-exact.exe starts its program through it as well.
#include "process.h"

#include <vector>

HANDLE StartExact(const std::wstring& application, const std::wstring& commandLine, const StartDetails& details) {
  // CreateProcessW may write to the command line, so it gets a copy of its own.
  std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
  writable.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (details.output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = details.output;
    startup.hStdError = details.errors != nullptr ? details.errors : details.output;
  }
  const BOOL inheritHandles = details.output != nullptr ? TRUE : FALSE;
  const wchar_t* const folder = details.folder.empty() ? nullptr : details.folder.c_str();
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, inheritHandles, 0, nullptr, folder,
                      &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

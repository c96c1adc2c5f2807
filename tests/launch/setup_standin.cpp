// setup_standin: the tests' stand-in for the product's setup program. The test steers it through the
// environment, which a child inherits:
//   STANDIN_RECORD=<file>       appends one block of what it was given (see below)
//   STANDIN_EXIT=<n>            its exit code, decimal or 0x hex, any 32-bit value; 0 when absent
//   STANDIN_PATCH_EXIT=<n>      the exit code for a patch command (one with "--update-setup-exe") instead,
//                               so one run can have its patch step and its install end differently
//   STANDIN_HOLD_MS=<n>         keeps the archive open without delete sharing for n ms after it has ended,
//   STANDIN_HOLDER=<file>       through the file_holder program named here, which it does not wait for
//   STANDIN_HOLD_SHARE=delete   holds it with delete sharing instead
//   STANDIN_HOLD_EVENT=<name>   names the holder's event, so that the test can let it go (file_holder.cpp)
//   STANDIN_HOLD_FILE=setup     holds this program's own file (the unpacked setup.exe) instead of the archive
// Runs side by side may share one record file: each block goes in whole, one after another.
// A patch command ending with 0 leaves a copy of this program at the "--new-setup-exe" path.
//
// A block, UTF-16, one item per line:
//   command=<the whole command line>
//   directory=<the current directory>
//   file <name>=<size in bytes> | missing     for each argument "--<name>=<path>", in order
//   new-setup=written | failed                 after a patch command ending with 0
//   hold=started | failed                      when asked to hold a file
//   end
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

#include "process.h"

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return (length == 0 || length >= 1024) ? std::wstring() : std::wstring(value, length);
}

DWORD NumberFromEnvironment(const wchar_t* name, DWORD otherwise) {
  const std::wstring text = Environment(name);
  return text.empty() ? otherwise : static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 0));
}

// This program's own path; empty when it cannot be had.
std::wstring OwnPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(self, length) : std::wstring();
}

// Starts the holder on `path` and returns once it has the file open.
bool HoldAfterExit(const std::wstring& holder, const std::wstring& path, DWORD milliseconds, bool shareDelete) {
  std::wstring eventName = Environment(L"STANDIN_HOLD_EVENT");
  if (eventName.empty()) eventName = L"SetupStandinHold-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  if (ready == nullptr) return false;
  std::wstring command = L"file_holder \"" + path + L"\" " + std::to_wstring(milliseconds) + L" " + eventName;
  if (shareDelete) command += L" delete";
  bool holding = false;
  HANDLE started = StartExact(holder, command);
  if (started != nullptr) {
    HANDLE either[] = {ready, started};
    holding = WaitForMultipleObjects(2, either, FALSE, 30000) == WAIT_OBJECT_0;
    CloseHandle(started);
  }
  CloseHandle(ready);
  return holding;
}

void AppendToRecord(const std::wstring& recordPath, const std::wstring& block) {
  // Runs side by side take turns on one record file, through a mutex named after it: the open shares no
  // writing, so a second writer would otherwise lose its block.
  std::wstring turnName = L"SetupStandinRecord-" + recordPath;
  for (wchar_t& c : turnName) {
    if (c == L'\\') c = L'/';
  }
  HANDLE turn = CreateMutexW(nullptr, FALSE, turnName.c_str());
  if (turn != nullptr) WaitForSingleObject(turn, 30000);
  HANDLE file = CreateFileW(recordPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
  }
  if (turn != nullptr) {
    ReleaseMutex(turn);
    CloseHandle(turn);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const wchar_t* commandLine = GetCommandLineW();
  std::wstring block = L"command=" + std::wstring(commandLine) + L"\n";
  wchar_t directory[MAX_PATH];
  const DWORD directoryLength = GetCurrentDirectoryW(MAX_PATH, directory);
  block += L"directory=" + std::wstring(directory, directoryLength < MAX_PATH ? directoryLength : 0) + L"\n";

  std::wstring archive;
  std::wstring newSetup;
  bool patchCommand = false;
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(commandLine, &count);
  for (int i = 1; arguments != nullptr && i < count; ++i) {
    const std::wstring argument = arguments[i];
    const size_t equals = argument.find(L'=');
    if (argument.rfind(L"--", 0) != 0 || equals == std::wstring::npos) continue;
    const std::wstring name = argument.substr(2, equals - 2);
    const std::wstring path = argument.substr(equals + 1);
    WIN32_FILE_ATTRIBUTE_DATA data;
    block += L"file " + name + L"=";
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      block += std::to_wstring((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) + L"\n";
    } else {
      block += L"missing\n";
    }
    if (name == L"install-archive" || name == L"uncompressed-archive") archive = path;
    if (name == L"new-setup-exe") newSetup = path;
    if (name == L"update-setup-exe") patchCommand = true;
  }
  LocalFree(arguments);

  DWORD exitCode = NumberFromEnvironment(L"STANDIN_EXIT", 0);
  if (patchCommand) exitCode = NumberFromEnvironment(L"STANDIN_PATCH_EXIT", exitCode);

  if (patchCommand && exitCode == 0 && !newSetup.empty()) {
    const std::wstring self = OwnPath();
    const bool written = !self.empty() && CopyFileW(self.c_str(), newSetup.c_str(), FALSE);
    block += written ? L"new-setup=written\n" : L"new-setup=failed\n";
  }

  const DWORD holdMilliseconds = NumberFromEnvironment(L"STANDIN_HOLD_MS", 0);
  const std::wstring held = Environment(L"STANDIN_HOLD_FILE") == L"setup" ? OwnPath() : archive;
  if (holdMilliseconds != 0 && !held.empty()) {
    const bool holding = HoldAfterExit(Environment(L"STANDIN_HOLDER"), held, holdMilliseconds,
                                       Environment(L"STANDIN_HOLD_SHARE") == L"delete");
    block += holding ? L"hold=started\n" : L"hold=failed\n";
  }

  block += L"end\n";
  const std::wstring recordPath = Environment(L"STANDIN_RECORD");
  if (!recordPath.empty()) AppendToRecord(recordPath, block);
  ExitProcess(exitCode);
}

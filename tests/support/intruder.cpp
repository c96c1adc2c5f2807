// intruder ACTION ARGUMENTS: what a plain process of the user can do to the folder an installer was started
// from, one action a run. It exits with 0 when the action succeeded and with the Windows error otherwise, so
// that the platform's sharing rules between two processes decide, as they would for a real intruder.
//   move FROM TO         renames FROM (a file or a folder) to TO, which must not exist
//   copy FROM TO         puts a copy of FROM at TO, which must not exist
//   mkdir PATH           makes a folder
//   overwrite PATH FROM  writes FROM's bytes over the file PATH from its start, and cuts it to their length
//   flip PATH            changes one byte in the middle of the file PATH
//   load PATH            loads the library PATH by its full path, as the product loads a system library
// Started with anything else, as the run starts a setup program, it exits with kIntruderRan.
#include <windows.h>

#include <cwchar>
#include <string>

#include "intruder.h"

namespace {

DWORD Result(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : GetLastError(); }

// Opens PATH for writing with every sharing, as a program that changes a file in place does.
HANDLE OpenForChange(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

DWORD Overwrite(const wchar_t* path, const wchar_t* from) {
  HANDLE source = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source == INVALID_HANDLE_VALUE) return GetLastError();
  std::string bytes;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(source, chunk, sizeof(chunk), &read, nullptr) && read != 0) bytes.append(chunk, read);
  CloseHandle(source);
  HANDLE target = OpenForChange(path);
  if (target == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD error = Result(WriteFile(target, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  if (error == ERROR_SUCCESS) error = Result(SetEndOfFile(target));
  CloseHandle(target);
  return error;
}

DWORD Flip(const wchar_t* path) {
  HANDLE target = OpenForChange(path);
  if (target == INVALID_HANDLE_VALUE) return GetLastError();
  LARGE_INTEGER size = {};
  char byte = 0;
  DWORD done = 0;
  DWORD error = Result(GetFileSizeEx(target, &size));
  LARGE_INTEGER middle = {};
  middle.QuadPart = size.QuadPart / 2;
  if (error == ERROR_SUCCESS) error = Result(SetFilePointerEx(target, middle, nullptr, FILE_BEGIN));
  if (error == ERROR_SUCCESS) error = Result(ReadFile(target, &byte, 1, &done, nullptr));
  byte = static_cast<char>(byte ^ 0x5A);
  if (error == ERROR_SUCCESS) error = Result(SetFilePointerEx(target, middle, nullptr, FILE_BEGIN));
  if (error == ERROR_SUCCESS) error = Result(WriteFile(target, &byte, 1, &done, nullptr));
  CloseHandle(target);
  return error;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring action = argc >= 2 ? argv[1] : L"";
  if (action == L"move" && argc == 4) return static_cast<int>(Result(MoveFileExW(argv[2], argv[3], 0)));
  if (action == L"copy" && argc == 4) return static_cast<int>(Result(CopyFileW(argv[2], argv[3], TRUE)));
  if (action == L"mkdir" && argc == 3) return static_cast<int>(Result(CreateDirectoryW(argv[2], nullptr)));
  if (action == L"overwrite" && argc == 4) return static_cast<int>(Overwrite(argv[2], argv[3]));
  if (action == L"flip" && argc == 3) return static_cast<int>(Flip(argv[2]));
  if (action == L"load" && argc == 3) {
    return static_cast<int>(Result(LoadLibraryExW(argv[2], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr));
  }
  return static_cast<int>(kIntruderRan);
}

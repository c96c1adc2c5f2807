// file_holder PATH MILLISECONDS EVENT: opens PATH for reading without delete sharing, signals the named
// event once it holds the file, keeps it open for MILLISECONDS and lets go. A test's stand-in for another
// process that has a file open.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (ready == nullptr) return 4;
  SetEvent(ready);
  CloseHandle(ready);
  Sleep(static_cast<DWORD>(wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}

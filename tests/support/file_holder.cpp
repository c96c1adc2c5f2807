// file_holder PATH MILLISECONDS EVENT [delete]: opens PATH for reading, without delete sharing unless the
// fourth argument is "delete", signals the named event once it holds the file, keeps it open for
// MILLISECONDS and lets go. A test's stand-in for another process that has a file open.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 2;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc == 5) {
    if (wcscmp(argv[4], L"delete") != 0) return 2;
    share |= FILE_SHARE_DELETE;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (ready == nullptr) return 4;
  SetEvent(ready);
  CloseHandle(ready);
  Sleep(static_cast<DWORD>(wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}

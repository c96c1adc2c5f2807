// file_holder PATH MILLISECONDS EVENT [delete]: opens PATH for reading, without delete sharing unless the
// fourth argument is "delete", signals the named event once it holds the file, keeps it open for
// MILLISECONDS and lets go. A test's stand-in for another process that has a file open.
// A test that must know when the file is let go makes two more events before it starts the holder: the
// holder then lets go as soon as "EVENT-let-go" is signalled (MILLISECONDS being only the longest hold),
// and signals "EVENT-gone" once the file is closed.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 2;
  // The holder writes nothing, and may end after the test that started it (the setup stand-in does not wait
  // for it). Under Wine a process started without inheriting handles still gets its parent's standard
  // handles: kept, they would hold the test's output file open after the test has ended, and the next
  // reader of that file (run-tests.cmd's `type`) would find it busy.
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    SetStdHandle(which, nullptr);
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc == 5) {
    if (wcscmp(argv[4], L"delete") != 0) return 2;
    share |= FILE_SHARE_DELETE;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  const std::wstring event = argv[3];
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, (event + L"-let-go").c_str());
  HANDLE gone = OpenEventW(EVENT_MODIFY_STATE, FALSE, (event + L"-gone").c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (ready == nullptr) return 4;
  SetEvent(ready);
  CloseHandle(ready);
  const DWORD milliseconds = static_cast<DWORD>(wcstoul(argv[2], nullptr, 10));
  if (letGo != nullptr) {
    WaitForSingleObject(letGo, milliseconds);
    CloseHandle(letGo);
  } else {
    Sleep(milliseconds);
  }
  CloseHandle(file);
  if (gone != nullptr) {
    SetEvent(gone);
    CloseHandle(gone);
  }
  return 0;
}

#include "workdir/remove.h"

#include <windows.h>

#include "text/holders.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Backup semantics open directories; the reparse-point flag makes a link itself the object.
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Returns the error that ended the attempt, or ERROR_SUCCESS once the disposition is set.
DWORD SetDeletion(HANDLE handle) { return SetDeleteDisposition(handle, true) ? ERROR_SUCCESS : GetLastError(); }

// One attempt on what path names: opened for deletion, then its disposition.
DWORD TryDeleteOnce(const wchar_t* path) {
  FileHolder file(CreateFileW(path, DELETE, kShareAll, nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
  return file.IsValid() ? SetDeletion(file.Get()) : GetLastError();
}

// True when the read-only attribute was set and has now been cleared: through a handle, so that a link's own
// attribute is the one cleared. Wine refuses a user other than root that open of a read-only file (Windows
// grants it whatever the attribute), yet clears the attribute by path; the file is then looked at through a
// handle for its attributes alone, without delete sharing so that it cannot be renamed away meanwhile, and
// a link is left as it is, since its path may lead to its target. On Windows the path is reached only where
// the open is denied for good (the file's access list, a pending deletion), and the change by path is then
// denied too.
bool ClearReadOnly(const wchar_t* path) {
  FileHolder file(CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              kOpenFlags, nullptr));
  const bool byHandle = file.IsValid();
  if (!byHandle) {
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    *file.Receive() = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, kOpenFlags, nullptr);
  }
  FILE_BASIC_INFO basic;  // filled whole when the query succeeds
  if (!file.IsValid() || !GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &basic, sizeof(basic)) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  // The times go back as they were read, so nothing but the attribute changes.
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (byHandle) return SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof(basic)) != FALSE;
  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  // No attribute at all is FILE_ATTRIBUTE_NORMAL: zero would leave them as they are.
  return SetFileAttributesW(path, basic.FileAttributes != 0 ? basic.FileAttributes : FILE_ATTRIBUTE_NORMAL) != FALSE;
}

// Removes what path names, or with a held handle that object itself, which path names for as long as it
// is held (a read-only attribute is cleared by the path).
bool Remove(const wchar_t* path, HANDLE held, int32_t& attempts) {
  attempts = 1;
  // A file system that accepts the attribute change but keeps the bit would otherwise send the loop
  // straight back to the same denial for ever; after one clearing, a denial waits like any other.
  bool readOnlyCleared = false;
  bool dispositionAccepted = false;
  for (;;) {
    const DWORD error = held != INVALID_HANDLE_VALUE ? SetDeletion(held) : TryDeleteOnce(path);
    switch (error) {
      case ERROR_SUCCESS:
        // Gone with the held handle's close; nothing is to be looked for at the path.
        if (held != INVALID_HANDLE_VALUE) return true;
        // The next open normally finds the path gone. Finding it again means another holder still has it
        // open with delete sharing: Windows then refuses the open, but Wine opens the pending file and
        // accepts the disposition once more, so this waits like a busy file instead of spinning for ever.
        if (!dispositionAccepted) {
          dispositionAccepted = true;
          continue;
        }
        break;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return true;
      case ERROR_DIR_NOT_EMPTY:
      case ERROR_SHARING_VIOLATION:
        break;
      case ERROR_ACCESS_DENIED:
        // A delete-pending file (another holder with delete sharing) is denied too but is not read-only:
        // clearing fails and the loop waits for the holder to let go.
        if (!readOnlyCleared && ClearReadOnly(path)) {
          readOnlyCleared = true;
          continue;
        }
        break;
      default:
        return false;
    }

    if (attempts >= kMaxRemoveAttempts) return false;
    ++attempts;
    Sleep(kRemovePauseMilliseconds);
  }
}

}  // namespace

bool SetDeleteDisposition(HANDLE file, bool deleteFile) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleteFile;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

bool RemoveWithRetries(const wchar_t* path, int32_t& attempts) { return Remove(path, INVALID_HANDLE_VALUE, attempts); }

bool RemoveHeldDirectory(ScratchDir& directory, int32_t& attempts) {
  attempts = 1;
  if (!directory.handle.IsValid() || !Remove(directory.path.chars, directory.handle.Get(), attempts)) return false;
  directory.handle.Release();
  return true;
}

void RaiseMaxDeleteAttempts(int32_t& maxDeleteAttempts, int32_t attempts) {
  if (attempts > maxDeleteAttempts) maxDeleteAttempts = attempts;
}

void RemoveExtracted(const PathBuffer& archivePath, const PathBuffer& setupPath, ScratchDir& workDir,
                     int32_t& maxDeleteAttempts) {
  int32_t attempts = 0;
  if (BoundedLength(archivePath) != 0) {
    RemoveWithRetries(archivePath.chars, attempts);  // result not needed: the count is the only trace
    RaiseMaxDeleteAttempts(maxDeleteAttempts, attempts);
  }
  if (BoundedLength(setupPath) != 0) {
    RemoveWithRetries(setupPath.chars, attempts);
    RaiseMaxDeleteAttempts(maxDeleteAttempts, attempts);
  }
  // Last, and whatever came before: while it still holds entries it waits like a busy file.
  RemoveHeldDirectory(workDir, attempts);
  RaiseMaxDeleteAttempts(maxDeleteAttempts, attempts);
}

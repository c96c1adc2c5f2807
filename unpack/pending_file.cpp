#include "unpack/pending_file.h"

#include "text/holders.h"

namespace {

constexpr uint64_t kChunkBytes = 0x800000;  // 8 MiB: WriteFile takes a 32-bit count, payloads run past 4 GiB

// Delete sharing only: nobody reads a half-written file, and the removal can still reach it.
HANDLE OpenForWriting(const wchar_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A disposition, unlike FILE_FLAG_DELETE_ON_CLOSE, can be taken back while the handle is open.
bool SetDeletion(HANDLE file, bool deleteFile) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleteFile;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

}  // namespace

bool PendingFile::Open(const wchar_t* path) {
  Close();
  if (!BoundedCopy(path_, path)) return false;
  // A new file is made as new, and only an existing one is truncated. Wine truncates on every
  // CREATE_ALWAYS, and ext4 then flushes the whole file at its close (its guard for files rewritten in
  // place): some 18 ms for the 132 MB archive, in a work directory that never holds one already.
  handle_ = OpenForWriting(path_.chars, CREATE_NEW);
  if (handle_ == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    handle_ = OpenForWriting(path_.chars, CREATE_ALWAYS);
  }
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_.Clear();
    return false;
  }
  LastErrorKeeper keep;  // a refused disposition is no failure of the creation
  deletionPending_ = SetDeletion(handle_, true);
  return true;
}

bool PendingFile::MarkForDeletion() {
  if (!IsOpen()) return false;
  // From here Close leaves the disposition alone: should this call fail, the one set at the creation
  // still removes the file.
  deletionPending_ = false;
  return SetDeletion(handle_, true);
}

HANDLE PendingFile::Duplicate() {
  if (!IsOpen()) return INVALID_HANDLE_VALUE;
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, handle_, self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

bool PendingFile::Close() {
  bool kept = true;
  if (IsOpen()) {
    if (deletionPending_) kept = SetDeletion(handle_, false);
    LastErrorKeeper keep;  // the cancellation's error, when it failed, is the one to report
    // Cleared before the call, so the record never names a handle that is already closed.
    const HANDLE held = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    deletionPending_ = false;
    CloseHandle(held);
  }
  path_.Clear();
  return kept;
}

bool WritePayloadToFile(const PayloadView& view, const wchar_t* path) {
  PendingFile file;
  if (!file.Open(path)) return false;

  for (uint64_t offset = 0; offset < view.size;) {
    const uint64_t left = view.size - offset;
    const DWORD chunk = static_cast<DWORD>(left < kChunkBytes ? left : kChunkBytes);
    DWORD written = 0;
    bool wrote = WriteFile(file.Handle(), view.data + offset, chunk, &written, nullptr) != FALSE;
    // A full disk takes part of a chunk and reports success: the file would be cut yet look complete.
    if (wrote && written != chunk) {
      SetLastError(ERROR_DISK_FULL);
      wrote = false;
    }
    if (!wrote) {
      LastErrorKeeper keep;
      file.MarkForDeletion();  // result not needed: the disposition set at the creation is still there
      file.Close();
      return false;
    }
    offset += chunk;
  }
  return file.Close();
}

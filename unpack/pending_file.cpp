#include "unpack/pending_file.h"

#include "text/holders.h"
#include "workdir/remove.h"

namespace {

constexpr uint64_t kChunkBytes = 0x800000;  // 8 MiB: WriteFile takes a 32-bit count, payloads run past 4 GiB

// Delete sharing only: nobody reads a half-written file, and the removal can still reach it. Read access
// for the seal of the file as written.
HANDLE CreateForWriting(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool PendingFile::Open(const wchar_t* path) {
  Close();
  if (!BoundedCopy(path_, path)) return false;
  // Only ever a new file: one already at the path is another's (a program of the user's can put files in
  // the work directory where the volume keeps no access lists) and is neither written over nor taken over.
  handle_ = CreateForWriting(path_.chars);
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_.Clear();
    return false;
  }
  LastErrorKeeper keep;  // a refused disposition is no failure of the creation
  deletionPending_ = SetDeleteDisposition(handle_, true);
  return true;
}

bool PendingFile::MarkForDeletion() {
  if (!IsOpen()) return false;
  // From here Close leaves the disposition alone: should this call fail, the one set at the creation
  // still removes the file.
  deletionPending_ = false;
  return SetDeleteDisposition(handle_, true);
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
    if (deletionPending_) kept = SetDeleteDisposition(handle_, false);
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

bool WritePayloadToFile(const PayloadView& view, const wchar_t* path, FileSeal* seal) {
  PendingFile file;
  if (!file.Open(path)) return false;

  bool wrote = true;
  for (uint64_t offset = 0; wrote && offset < view.size;) {
    const uint64_t left = view.size - offset;
    const DWORD chunk = static_cast<DWORD>(left < kChunkBytes ? left : kChunkBytes);
    DWORD written = 0;
    wrote = WriteFile(file.Handle(), view.data + offset, chunk, &written, nullptr) != FALSE;
    // A full disk takes part of a chunk and reports success: the file would be cut yet look complete.
    if (wrote && written != chunk) {
      SetLastError(ERROR_DISK_FULL);
      wrote = false;
    }
    offset += chunk;
  }
  if (wrote && seal != nullptr) wrote = SealFile(file.Handle(), *seal);
  if (!wrote) {
    LastErrorKeeper keep;
    file.MarkForDeletion();  // result not needed: the disposition set at the creation is still there
    file.Close();
    return false;
  }
  return file.Close();
}

#pragma once
// Output files of the unpacking. A PendingFile holds its file open with write and delete access and no
// read or write sharing; its owner either completes it (closes it, and the file stays) or marks it for
// deletion first (and the file vanishes with its last handle), so no half-written file survives a failure.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"

// A payload's bytes where they lie in memory (for payloads: the loaded image). Owns nothing.
struct PayloadView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // The owner calls Close on every path; this only guards against a path that forgot.
  ~PendingFile() { Close(); }

  // Creates path, or truncates the file already there. A file held so far is closed first and stays.
  // False without touching the file system when path does not fit 260 characters; otherwise CreateFileW's
  // error is the last error.
  bool Open(const wchar_t* path);
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Callers write and flush through it, never close it.
  HANDLE Handle() const { return handle_; }
  // Sets the delete disposition; false (and no system call) when nothing is held.
  bool MarkForDeletion();
  // A second handle of the same open file, owned by the caller; INVALID_HANDLE_VALUE when nothing is
  // held or the duplication fails.
  HANDLE Duplicate();
  // Closes what is held (no system call, last error untouched, when nothing is) and clears the path.
  void Close();
  const PathBuffer& Path() const { return path_; }

 private:
  PathBuffer path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Writes view to a new file at path in chunks of at most 8 MiB, straight from view's bytes. True when the
// file holds exactly those bytes and is closed. After false the last error is the creation's or the failed
// write's, and no file is left at path once it had been created. A write that reports fewer bytes than
// asked is a failed write (ERROR_DISK_FULL where the system gave no error).
bool WritePayloadToFile(const PayloadView& view, const wchar_t* path);

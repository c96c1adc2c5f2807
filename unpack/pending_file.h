#pragma once
// Output files of the unpacking. A PendingFile holds its file open with read, write and delete access and no
// read or write sharing; its owner either completes it (closes it, and the file stays) or marks it for
// deletion first (and the file vanishes with its last handle), so no half-written file survives a failure.
// The file is delete-pending from its creation until it is completed: a process ended from outside while
// it writes (Task Manager, an updater's time limit, a log-off) leaves no partial file either.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "unpack/file_seal.h"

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

  // Creates path as a new file and sets its delete disposition; a file already at path is left as it is
  // and the open fails (ERROR_FILE_EXISTS). A file held so far is completed first. False without touching
  // the file system when path does not fit 260 characters; otherwise CreateFileW's error is the last
  // error. Where the file system refuses the disposition the file is held all the same, only not
  // delete-pending.
  bool Open(const wchar_t* path);
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Callers write and flush through it, never close it.
  HANDLE Handle() const { return handle_; }
  // Sets the delete disposition, which Close then leaves in place; false (and no system call) when
  // nothing is held.
  bool MarkForDeletion();
  // A second handle of the same open file, owned by the caller; INVALID_HANDLE_VALUE when nothing is
  // held or the duplication fails.
  HANDLE Duplicate();
  // Completes what is held (cancels its pending deletion, unless MarkForDeletion was called, and closes
  // it) and clears the path; no system call, last error untouched, when nothing is held. False only when
  // the deletion could not be cancelled: the file then vanishes, and that call's error is the last error.
  bool Close();
  const PathBuffer& Path() const { return path_; }

 private:
  PathBuffer path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool deletionPending_ = false;  // the disposition held is set and must be cancelled to keep the file
};

// Writes view to a new file at path. Bytes that lie in a loaded image are read from the image's own file, at
// their offset there, through one buffer of kStreamBytes, so that the image's pages of the payload are never
// touched; only once the system says that the file opened by the image's path is the very file the image
// was mapped from (by its path it may be another by now: a running program's file can be renamed away and
// another put in its place). Where that file is another, or cannot be opened or read, the rest is written
// straight from view's bytes, in chunks of at most 8 MiB. True when the file holds exactly those bytes and
// is closed. After false the last error is the creation's, the failed write's or the completion's, and no
// file is left at path once it had been created. A write that reports fewer bytes than asked is a failed
// write (ERROR_DISK_FULL where the system gave no error). With a seal (its key drawn), the file is sealed
// through the writer's handle before its close, and a file that cannot be sealed is a failed write.
bool WritePayloadToFile(const PayloadView& view, const wchar_t* path, FileSeal* seal = nullptr);
// Measured under Wine for the 132 MB archive: 64 KiB wrote it in 61 ms, 256 KiB in 41 to 50, 512 KiB and
// 1 MiB in 35 to 43, 4 MiB no faster and far less steadily. The buffer is private memory of the run for the
// length of the write, and the run has 1 MiB of it to spend above a trivial program: with 512 KiB a run
// peaks at about 720 KiB above it with the shipped archive and 960 KiB with a 1 GiB one (Wine keeps a byte
// of its own per page of the mapped image), so 1 MiB would not fit.
constexpr uint32_t kStreamBytes = 0x80000;

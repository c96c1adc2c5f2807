#pragma once
// Removal of what a run unpacked: by delete disposition through a handle, waiting out files that other
// processes hold and directories that still have entries.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "workdir/scratch_dir.h"

constexpr int32_t kMaxRemoveAttempts = 100;

// Sets or takes back the delete disposition of the open file or directory: it goes with its last handle.
// A disposition, unlike FILE_FLAG_DELETE_ON_CLOSE, can be taken back while the handle is open.
bool SetDeleteDisposition(HANDLE file, bool deleteFile);
constexpr DWORD kRemovePauseMilliseconds = 100;

// Removes one file or one empty directory (a trailing backslash is fine). A symbolic link or junction is
// removed itself, never its target. attempts receives 1 for the first attempt plus one per pause, at most
// 100; a path that another holder keeps open waits, whether its open fails or its deletion stays pending.
// True when the path no longer exists at the end.
bool RemoveWithRetries(const wchar_t* path, int32_t& attempts);

// Raises the run's largest attempt count to `attempts` when that is larger; never lowers it.
void RaiseMaxDeleteAttempts(int32_t& maxDeleteAttempts, int32_t attempts);

// Removes the work directory through the handle it is held by, waiting as RemoveWithRetries does while it
// still has entries; the handle is let go once its deletion is set, and the directory goes with it. Its
// path is never opened again: what lies there afterwards is not the run's. False, the handle still held,
// when the directory could not be removed or none is held.
bool RemoveHeldDirectory(ScratchDir& directory, int32_t& attempts);

// Removes the archive and the setup program by their paths inside the held work directory (each skipped
// when empty), then the work directory itself, raising maxDeleteAttempts with each count. Whether each
// removal succeeded is not reported.
void RemoveExtracted(const PathBuffer& archivePath, const PathBuffer& setupPath, ScratchDir& workDir,
                     int32_t& maxDeleteAttempts);

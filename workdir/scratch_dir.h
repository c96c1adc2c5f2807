#pragma once
// The run's private work directory: base + "QZ_" + five random upper-case hex digits + ".tmp\", created
// new (never an existing one) and, on volumes that keep access lists, with a protected access list for
// administrators, the system account, creator owner and the token's default owner.
#include <windows.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/run_outcome.h"

// The work directory from its creation to its removal: its path, and the handle it was created with and
// is held by. The handle shares reading and writing but not deletion, so while it is held the directory
// can be neither renamed nor replaced, nor on NTFS can any folder above it: its path names it for the whole
// run. The removal deletes it through this handle (it has the access to), so exactly this directory goes.
struct ScratchDir {
  PathBuffer path;  // ends in "\" once made
  FileHolder handle;
};

// base is a full path as GetModuleFileNameW gives one (from a drive or a share), ending in a backslash.
// outcome is written on every path: (0, 0) with workDir's path ending in "\" and its handle held; (108, 0)
// when the name cannot fit; (117, last error) when the access list cannot be built; (109, 0) after ten
// failed creations. Returns whether the exit code is 0.
bool MakeScratchDir(const wchar_t* base, ScratchDir& workDir, RunOutcome& outcome);

// descriptor receives a LocalAlloc'ed descriptor, or null when the base's volume keeps no access lists
// or cannot be examined. False when a needed descriptor cannot be built.
bool BuildScratchDirSecurity(const wchar_t* base, PSECURITY_DESCRIPTOR& descriptor);

// sid receives the string form of the process token's default owner (not its user); LocalFree it.
bool GetOwnerSidString(wchar_t*& sid);

#pragma once
// The run's private work directory: base + "QZ_" + five random upper-case hex digits + ".tmp\", created
// new (never an existing one) and, on volumes that keep access lists, with a protected access list for
// administrators, the system account, creator owner and the token's default owner.
#include <windows.h>

#include "text/run_outcome.h"
#include "text/bounded_text.h"

// base ends in a backslash. outcome is written on every path: (0, 0) with workDir ending in "\";
// (108, 0) when the name cannot fit; (117, last error) when the access list cannot be built;
// (109, 0) after ten failed creations. Returns whether the exit code is 0.
bool MakeScratchDir(const wchar_t* base, PathBuffer& workDir, RunOutcome& outcome);

// descriptor receives a LocalAlloc'ed descriptor, or null when the base's volume keeps no access lists
// or cannot be examined. False when a needed descriptor cannot be built.
bool BuildScratchDirSecurity(const wchar_t* base, PSECURITY_DESCRIPTOR& descriptor);

// sid receives the string form of the process token's default owner (not its user); LocalFree it.
bool GetOwnerSidString(wchar_t*& sid);

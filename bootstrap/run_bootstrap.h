#pragma once
// One whole installation run: configuration, work directory, unpacking, the setup program, removal and
// the updater's report. The process exit code is the low half of the outcome.
#include <windows.h>

#include "text/run_outcome.h"

RunOutcome RunBootstrap(HMODULE module);

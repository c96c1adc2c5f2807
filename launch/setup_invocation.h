#pragma once
// Running the product's setup program: the patch step against the installed one, and the install.
#include <stdint.h>

#include "config/launch_config.h"
#include "text/run_outcome.h"

// Has the installed setup program build newSetupPath from the unpacked patch file; raises
// maxDeleteAttempts with the patch file's deletion.
RunOutcome PatchPreviousSetup(const LaunchConfig& config, const wchar_t* patchPath, const wchar_t* newSetupPath,
                              int32_t& maxDeleteAttempts);

// Runs the setup program on the archive with the bootstrapper's trailing arguments; its exit code is the
// outcome's.
RunOutcome LaunchSetup(const LaunchConfig& config, const wchar_t* archivePath, const wchar_t* setupPath,
                       bool archiveIsPacked);

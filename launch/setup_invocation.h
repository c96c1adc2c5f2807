#pragma once
// Running the product's setup program: the patch step against the installed one, and the install.
#include <stddef.h>
#include <stdint.h>

#include "config/launch_config.h"
#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/run_outcome.h"

// Has the installed setup program build newSetupPath from the unpacked patch file; raises
// maxDeleteAttempts with the patch file's deletion. The patch file is deleted as soon as its start has been
// tried, whether the start failed, the wait failed or the program ended with any code. A step that ends
// before its command runs (no installed setup program, another version, a command too long) leaves the
// patch file to the caller.
RunOutcome PatchPreviousSetup(const LaunchConfig& config, const wchar_t* patchPath, const wchar_t* newSetupPath,
                              int32_t& maxDeleteAttempts);

// Runs the setup program on the archive with the bootstrapper's trailing arguments; its exit code is the
// outcome's. An empty setupPath runs the installed setup program instead. heldProgram, where given, holds
// the setup program's file until its start (RunAndWait says how).
RunOutcome LaunchSetup(const LaunchConfig& config, const wchar_t* archivePath, const wchar_t* setupPath,
                       bool archiveIsPacked, FileHolder* heldProgram = nullptr);

// The installed setup program's path, from the ClientState key's "UninstallString" with one pair of
// surrounding quotes removed. 110 with the registry's error when the key or the value cannot be read; 111
// when previousVersion (if given) does not occur in the value, letters A-Z compared without case.
RunOutcome FindInstalledSetup(bool systemLevel, const wchar_t* appGuid, const wchar_t* previousVersion, wchar_t* path,
                              size_t capacity);

// Appends what follows the program's own name in commandLine, with a blank in front. What does not fit
// is dropped: the command runs without it.
void AppendTrailingArguments(CommandBuffer& command, const wchar_t* commandLine);

#pragma once
// Starting one child program and waiting for it to end: the only place the bootstrapper starts a process.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/run_outcome.h"

// Runs applicationPath (taken as it is, never searched for) with commandLine, its first token included,
// and waits without a time limit. The outcome is the child's exit code, all 32 bits, with detail 0. A start
// that fails gives one of the caller's codes, as StartFailure says. 107 when waiting or reading the exit
// code fails, with that error. No handle to the child outlives the call. heldProgram, where given, holds
// the program's file against any change until the start: it is let go as soon as the start was tried.
RunOutcome RunAndWait(const wchar_t* applicationPath, CommandBuffer& commandLine, uint32_t fileNotFoundCode,
                      uint32_t pathNotFoundCode, uint32_t startFailedCode, FileHolder* heldProgram = nullptr);

// The outcome of a start of applicationPath that failed with error: for a missing file or a missing path
// the caller's code for it with the path's GetFileAttributesW word as detail (0xFFFFFFFF when there is
// none), for any other error startFailedCode with the error.
RunOutcome StartFailure(const wchar_t* applicationPath, DWORD error, uint32_t fileNotFoundCode,
                        uint32_t pathNotFoundCode, uint32_t startFailedCode);

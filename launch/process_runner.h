#pragma once
// Starting one child program and waiting for it to end: the only place the bootstrapper starts a process.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/run_outcome.h"

// Runs applicationPath (taken as it is, never searched for) with commandLine, its first token included,
// and waits without a time limit. The outcome is the child's exit code, all 32 bits, with detail 0. A start
// that fails gives one of the caller's codes: for a missing file or a missing path with the path's
// GetFileAttributesW word as detail (0xFFFFFFFF when there is none), for any other failure with the error.
// 107 when waiting or reading the exit code fails, with that error. No handle to the child outlives the call.
// With heldProgram the program's file is held against any change until the start, by heldProgram as it
// comes (a check of the file made it) or opened so here (HoldFile), which counts as a part of the start;
// it is let go as soon as the start was tried.
RunOutcome RunAndWait(const wchar_t* applicationPath, CommandBuffer& commandLine, uint32_t fileNotFoundCode,
                      uint32_t pathNotFoundCode, uint32_t startFailedCode, FileHolder* heldProgram = nullptr);

#pragma once
// Ctrl-C and Ctrl-Break: noted by a handler of the console's, and honoured by long work between its steps,
// which then cleans up and ends with kExitInterrupted.

// A shell's status for a program ended by SIGINT, which Wine hands a console program as Ctrl-C.
constexpr int kExitInterrupted = 130;

// From here on, Ctrl-C and Ctrl-Break only set the flag that Interrupted() reads.
void CatchInterruptions();
// True once Ctrl-C or Ctrl-Break reached this process: long work stops at its next step.
bool Interrupted();

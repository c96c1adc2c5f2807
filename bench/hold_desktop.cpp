// Keeps Wine's desktop up for as long as a benchmark runs. A program that opens the window station and
// its desktop (NSIS's installers do, even silent ones) makes Wine start its desktop process, which ends a
// few seconds after its last user, so that runs spaced further apart each pay a new one; Windows keeps
// its desktop up all the time. This program is that user: it attaches to the desktop, says so on its
// standard output, and holds it until its standard input ends.
#include <windows.h>

extern "C" void __stdcall HoldDesktopEntry() {
  // The desktop's window is what needs the desktop process: Wine starts it, and this returns once it runs.
  const bool attached = GetProcessWindowStation() != nullptr && GetThreadDesktop(GetCurrentThreadId()) != nullptr &&
                        GetDesktopWindow() != nullptr;
  DWORD count = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), attached ? "held\n" : "none\n", 5, &count, nullptr);
  char byte = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) && count != 0) {
  }
  ExitProcess(attached ? 0 : 1);
}

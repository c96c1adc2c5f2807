// planted_library.dll: what an intruder puts in a folder of its own under a system library's name. Loaded,
// it ends the process that loaded it at once with kPlantedLibraryLoaded, so that a run that took it shows it.
#include <windows.h>

#include "intruder.h"

extern "C" BOOL WINAPI PlantedEntry(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ExitProcess(kPlantedLibraryLoaded);
  return TRUE;
}

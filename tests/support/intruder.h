#pragma once
// What intruder.exe (intruder.cpp) and planted_library.dll say by their exit codes.
#include <windows.h>

// intruder.exe started as something else would be, for example as a setup program: the run started it.
constexpr DWORD kIntruderRan = 0x1A7D0E5;
// planted_library.dll was loaded: it ends the process that loaded it with this code at once.
constexpr DWORD kPlantedLibraryLoaded = 0x0BADD11;

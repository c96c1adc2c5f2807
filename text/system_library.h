#pragma once
// The system's own libraries, loaded by their full path in the system directory: the product never
// leaves the choice of a DLL to a search order, which on systems without SetDefaultDllDirectories still
// begins in the folder the bootstrapper was started from (a Downloads folder full of other files).
#include <windows.h>

// Loads "<system directory>\fileName", the directory as GetSystemDirectoryW gives it: never from the
// environment, which the user of an elevated run sets (HKCU\Environment) and which would choose the code
// loaded. The altered search path finds the library's own dependencies beside it. Null when it does not
// load, with that error; a system directory that cannot be had, or does not fit a path with fileName, is
// not tried.
HMODULE LoadSystemLibrary(const wchar_t* fileName);

// GetProcAddress gives every entry point one generic type; the cast through void* is the usual way to
// say that the real type is known. Null when the module lacks the function.
template <typename Function>
Function ResolveExport(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

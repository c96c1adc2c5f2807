#pragma once
// The system's own libraries, loaded by their full path in the system directory: the product never
// leaves the choice of a DLL to a search order, which on systems without SetDefaultDllDirectories still
// begins in the folder the bootstrapper was started from (a Downloads folder full of other files).
#include <windows.h>

// Loads "<system directory>\fileName", trying the directories "%WINDIR%\system32\",
// "%SYSTEMROOT%\system32\" and "C:\Windows\system32\" in this order. A directory whose expansion fails,
// does not fit a path with fileName, or is not an absolute path with a drive (a variable that is not set
// stays in the text unexpanded) is skipped without a load; the last, a constant, is always tried for a
// short name. Null when nothing loads, with the last load's error.
HMODULE LoadSystemLibrary(const wchar_t* fileName);

// GetProcAddress gives every entry point one generic type; the cast through void* is the usual way to
// say that the real type is known. Null when the module lacks the function.
template <typename Function>
Function ResolveExport(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

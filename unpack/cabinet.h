#pragma once
// Expansion of a setup program packed as a Microsoft Cabinet, through the system's own cabinet.dll (FDI).
#include "unpack/file_seal.h"

// Writes the cabinet's first file to destinationPath (at most 259 characters), whatever the file is called
// inside. True exactly when that file was written in full: it then exists, flushed and closed, with the
// entry's attributes (masked to read-only, hidden, system, archive) and its date and time, read as local
// time, as its creation time. After false no file is left at destinationPath once the expansion had begun
// to write it. A cabinet that is not whole (see IsWholeCabinet) is refused before the library sees it.
// With a seal (its key drawn), the file is sealed before its close, and one that cannot be is a failure.
bool ExpandCabinet(const wchar_t* cabinetPath, const wchar_t* destinationPath, FileSeal* seal = nullptr);

// Loads cabinet.dll from the system directory once per process and resolves its three FDI entry points
// anew on every call. True when all three are at hand.
bool LoadCabinetLibrary();

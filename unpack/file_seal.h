#pragma once
// What the run knows of a file it wrote, so that it can find the very file again, unchanged, after closing
// it: where the file lies (its volume's serial number and its index there), its size, and a checksum of
// its bytes. Between a writer's close and any later open there is a moment in which another process may
// change or replace the file, and share modes cannot narrow a handle that is open already: the seal is
// taken through the writer's handle, which shares no writing, and compared with one taken through a
// holder that shares no writing either.
//
// The checksum is keyed: a polynomial modulo 2^61 - 1 with one coefficient per 7 bytes, evaluated at a key
// drawn for the run. The key never leaves this process, so no other process can make other bytes with the
// same checksum, whatever it knows of the file: two different contents of one length agree for at most one
// key in 2^61 / (their coefficients), about one in 3 * 10^12 for a setup program of 5 MB.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "text/holders.h"

struct FileSeal {
  // The bytes the file must hold, where the run has them in memory (a plain setup program is the image's
  // own payload): then these are compared with the file, and no checksum is taken, which costs more.
  const uint8_t* bytes = nullptr;
  uint64_t key = 0;  // from 1 to 2^61 - 2; drawn where there are no bytes to compare with
  DWORD volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  uint64_t sum = 0;
};

// A new key for seal from the system's random source; false when the source fails.
bool DrawSealKey(FileSeal& seal);

// Takes the seal of the file open as `file` (with read access): where it lies and its size, and without
// bytes to compare with, its checksum under seal's key through a read-only view of it.
bool SealFile(HANDLE file, FileSeal& seal);

// Opens path for reading, sharing reading only: while holder holds it, no other process can open the
// file for writing or for deletion (a rename needs that too), and a program can still be started from it.
bool HoldFile(const wchar_t* path, FileHolder& holder);

// Holds path, then checks that the file held is the one sealed, with the same bytes (the seal's own, or
// under its checksum). ERROR_SUCCESS once
// held and checked. Otherwise nothing is held and the result is the open's or the seal's error,
// ERROR_FILE_INVALID for another file at the path, or ERROR_CRC for the sealed file with other bytes; for
// another file path is emptied, so that the removal leaves it alone.
DWORD HoldSealedFile(PathBuffer& path, const FileSeal& seal, FileHolder& holder);

// A read-only view of the first `bytes` of an open file that is not empty (0: the whole of it), held by view;
// null when none can be had.
const uint8_t* MapFile(HANDLE file, ViewHolder& view, SIZE_T bytes = 0);

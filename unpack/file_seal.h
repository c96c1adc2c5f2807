#pragma once
// What the run knows of a file it wrote, so that it can find the very file again, unchanged, after closing
// it: where the file lies (its volume's serial number and its index there) and a checksum of its bytes.
// Between a writer's close and any later open there is a moment in which another process may change or
// replace the file, and share modes cannot narrow a handle that is open already.
//
// The checksum is keyed: a polynomial modulo 2^61 - 1 with one coefficient per 32-bit word, evaluated at a
// key drawn for the run. The key never leaves this process, so no other process can make other bytes with
// the same checksum, whatever it knows of the file: two different contents of one length agree for at most
// one key in 2^61 / (their words), about one in 10^12 for a setup program of 5 MB.
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "text/holders.h"

struct FileSeal {
  uint64_t key = 0;  // from 1 to 2^61 - 2
  uint64_t sum = 0;
  uint64_t bytes = 0;
  uint32_t word = 0;  // the bytes of the word not yet whole, the first one lowest
  DWORD volume = 0;
  uint64_t index = 0;
};

// A new key for seal from the system's random source, before its first byte; false when the source fails.
bool DrawSealKey(FileSeal& seal);

// Adds count bytes to the checksum, in the order the file holds them.
void SealBytes(FileSeal& seal, const uint8_t* data, size_t count);

// Takes where the file open as `file` lies: from the writer's handle, before it closes.
bool SealIdentity(HANDLE file, FileSeal& seal);

// Opens path for reading, sharing reading only: while holder holds it, no other process can open the
// file for writing or for deletion (a rename needs that too), and a program can still be started from it.
bool HoldFile(const wchar_t* path, FileHolder& holder);

// Holds path, then checks that it is the file seal was taken of and that it holds the same bytes, read
// back through the holder. ERROR_SUCCESS once held and checked. Otherwise nothing is held and the result is
// the open's or the identity's error, ERROR_FILE_INVALID for another file at the path, or for the written
// file itself a read's error or ERROR_CRC for bytes that changed. For another file path is emptied, so
// that the removal leaves it alone.
DWORD HoldSealedFile(PathBuffer& path, const FileSeal& seal, FileHolder& holder);

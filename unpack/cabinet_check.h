#pragma once
// A whole-cabinet check made before the cabinet library sees a cabinet. Not every cabinet library can be
// trusted with a damaged one: Wine's runs past damaged block headers into endless loops or crashes, and
// not all of its builds check block checksums. So the structure and every checksum are verified here
// first; the library still expands.
#include <stddef.h>
#include <stdint.h>

// True when bytes hold one whole cabinet that is not part of a set: the header's size equals size, the
// folder and file tables and every data block lie inside with sizes a cabinet can have, and every block
// that carries a checksum (non-zero) matches it. A cabinet without files, or of more than 256 folders, is
// refused too: a setup payload holds one folder.
bool IsWholeCabinet(const uint8_t* bytes, size_t size);

// The cabinet format's block checksum over count bytes, starting from seed.
uint32_t CabinetChecksum(const uint8_t* bytes, size_t count, uint32_t seed);

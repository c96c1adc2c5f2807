#pragma once
// SHA-256 (FIPS 180-4) for the digests inspect reports: small, and in the tool itself, so the figures do
// not depend on which hash providers the system offers.
#include <stddef.h>
#include <stdint.h>

#include <string>

struct Sha256 {
  uint32_t state[8];
  uint8_t block[64];
  size_t used = 0;  // bytes waiting in block
  uint64_t total = 0;
};

void Sha256Start(Sha256& hash);
void Sha256Add(Sha256& hash, const void* bytes, size_t size);
// The digest as 64 lower-case hexadecimal digits.
std::wstring Sha256Finish(Sha256& hash);

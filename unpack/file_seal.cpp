#include "unpack/file_seal.h"

#include <ntsecapi.h>

namespace {

constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
// The read-back's buffer, on the stack for the length of one check.
constexpr DWORD kReadBackBytes = 0x10000;

// a * b modulo 2^61 - 1, for a and b below it: the high bits of the product fold onto the low ones.
uint64_t MultiplyModulo(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  const uint64_t folded = (static_cast<uint64_t>(product) & kModulus) + static_cast<uint64_t>(product >> 61);
  return folded >= kModulus ? folded - kModulus : folded;
}

// One more coefficient: (sum + value) * key, value below the modulus.
uint64_t Absorb(uint64_t sum, uint64_t value, uint64_t key) {
  uint64_t added = sum + value;
  if (added >= kModulus) added -= kModulus;
  return MultiplyModulo(added, key);
}

// The checksum with the last, partial word and its length in it; seal itself goes on unchanged.
uint64_t Finished(const FileSeal& seal) { return Absorb(seal.sum, seal.word | (seal.bytes & 3) << 32, seal.key); }

}  // namespace

bool DrawSealKey(FileSeal& seal) {
  uint64_t random = 0;
  if (!RtlGenRandom(&random, sizeof(random))) return false;
  seal = FileSeal{};
  seal.key = random & kModulus;
  if (seal.key == 0 || seal.key == kModulus) seal.key = 1;
  return true;
}

void SealBytes(FileSeal& seal, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Whole words at once where the checksum stands at a word's start, as it does in large writes.
    if ((seal.bytes & 3) == 0 && count - i >= 4) {
      const uint32_t word = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
      seal.sum = Absorb(seal.sum, word, seal.key);
      seal.bytes += 4;
      i += 3;
      continue;
    }
    seal.word |= static_cast<uint32_t>(data[i]) << (8 * (seal.bytes & 3));
    if ((++seal.bytes & 3) == 0) {
      seal.sum = Absorb(seal.sum, seal.word, seal.key);
      seal.word = 0;
    }
  }
}

bool SealIdentity(HANDLE file, FileSeal& seal) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  seal.volume = information.dwVolumeSerialNumber;
  seal.index = static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  return true;
}

bool HoldFile(const wchar_t* path, FileHolder& holder) {
  *holder.Receive() = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return holder.IsValid();
}

DWORD HoldSealedFile(PathBuffer& path, const FileSeal& seal, FileHolder& holder) {
  FileSeal check;
  check.key = seal.key;
  if (!HoldFile(path.chars, holder) || !SealIdentity(holder.Get(), check)) {
    holder.Release();
    return GetLastError();
  }
  if (check.volume != seal.volume || check.index != seal.index) {
    holder.Release();
    path.Clear();
    return ERROR_FILE_INVALID;
  }

  DWORD error = ERROR_SUCCESS;
  uint8_t buffer[kReadBackBytes];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(holder.Get(), buffer, sizeof(buffer), &read, nullptr)) {
      error = GetLastError();
      break;
    }
    if (read == 0) break;
    SealBytes(check, buffer, read);
  }
  if (error == ERROR_SUCCESS && (check.bytes != seal.bytes || Finished(check) != Finished(seal))) error = ERROR_CRC;
  if (error != ERROR_SUCCESS) holder.Release();
  return error;
}

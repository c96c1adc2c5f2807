/*
 * Reads and edits cabinet files as plain byte vectors, so that tests can change single fields and
 * rebuild the rest to match. ParseCabinet finds the file table and the chain of data blocks, and
 * AddReserveFields uses that layout to assemble a new cabinet piece by piece, patching offsets,
 * checksums and the total size as they become known. The checksum here is independent of the
 * product's.
 */
#include "cabinet_bytes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "process.h"
#include "scratch.h"

std::wstring CabinetFixture(const wchar_t* name) { return BinaryDirectory() + L"cabinets\\" + name; }

Bytes ReadBytes(const std::wstring& path) {
  const std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << testing::PrintToString(path) << ": " << GetLastError();
    return Bytes();
  }
  return Bytes(bytes->begin(), bytes->end());
}

void WriteBytes(const std::wstring& path, const Bytes& bytes) { WriteWholeFile(path, bytes.data(), bytes.size()); }

// at() throws on an offset outside the vector, so a truncated cabinet ends in an exception rather
// than a stray read. The Put functions do the same.
uint16_t Get16(const Bytes& bytes, size_t at) { return static_cast<uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8); }
uint32_t Get32(const Bytes& bytes, size_t at) {
  return Get16(bytes, at) | static_cast<uint32_t>(Get16(bytes, at + 2)) << 16;
}
void Put16(Bytes& bytes, size_t at, uint16_t value) {
  bytes.at(at) = static_cast<uint8_t>(value);
  bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
}
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, static_cast<uint16_t>(value));
  Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

CabinetLayout ParseCabinet(const Bytes& cabinet) {
  CabinetLayout layout;
  // These checks do not stop the parsing; it goes on with the fixed offsets even when one fails.
  EXPECT_EQ(0, Get16(cabinet, 30)) << "a fixture without reserve fields or set flags";
  EXPECT_EQ(1, Get16(cabinet, 26)) << "a fixture of one folder";
  layout.firstFileAt = Get32(cabinet, 16);
  size_t at = layout.firstFileAt;
  for (unsigned i = 0; i < Get16(cabinet, 28); ++i) {
    // An entry is 16 fixed bytes and a zero-terminated name, so the next begins just past the
    // zero.
    at += 16;
    while (cabinet.at(at) != 0) ++at;
    ++at;
  }
  layout.filesEnd = at;
  at = Get32(cabinet, layout.folderAt);
  for (unsigned i = 0; i < Get16(cabinet, layout.folderAt + 4); ++i) {
    const size_t dataBytes = Get16(cabinet, at + 4);
    layout.blocks.push_back({at, dataBytes});
    // Blocks lie end to end: an 8-byte header, then its data.
    at += 8 + dataBytes;
  }
  return layout;
}

namespace {

// The block checksum as the published format gives it, written here apart from the product's own so that
// the cabinets sealed with it check the product rather than agree with it: every whole four-byte group
// XORed into the seed as a little-endian number, then the one to three bytes left over as one number with
// the first of them most significant.
uint32_t FormatChecksum(const uint8_t* bytes, size_t count, uint32_t seed) {
  size_t at = 0;
  for (; at + 4 <= count; at += 4) {
    seed ^= static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
            static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  }
  uint32_t rest = 0;
  // Leftover bytes 05 06 07 give 0x050607, whereas a whole group is read little-endian.
  for (; at < count; ++at) rest = rest << 8 | bytes[at];
  return seed ^ rest;
}

}  // namespace

Bytes AddReserveFields(const Bytes& cabinet, bool reserveInChecksum, uint16_t headerReserve) {
  const CabinetLayout layout = ParseCabinet(cabinet);
  Bytes rebuilt(cabinet.begin(), cabinet.begin() + 36);
  // Flag 0x4 announces the reserve sizes that follow the 36-byte header.
  Put16(rebuilt, 30, 0x4);
  const uint8_t reserveSizes[] = {static_cast<uint8_t>(headerReserve), static_cast<uint8_t>(headerReserve >> 8), 4,
                                  4};  // header reserve (16 bits), folder 4, block 4
  rebuilt.insert(rebuilt.end(), reserveSizes, reserveSizes + 4);
  rebuilt.insert(rebuilt.end(), headerReserve, 0xA5);
  // The folder table moves to 40 + headerReserve, which is 48 for the default of 8.
  const size_t folderAt = rebuilt.size();
  rebuilt.insert(rebuilt.end(), cabinet.begin() + 36, cabinet.begin() + 44);
  rebuilt.insert(rebuilt.end(), 4, 0x5A);
  const size_t filesAt = rebuilt.size();
  rebuilt.insert(rebuilt.end(), cabinet.begin() + layout.firstFileAt, cabinet.begin() + layout.filesEnd);
  Put32(rebuilt, 16, static_cast<uint32_t>(filesAt));
  // The file table has just been appended, so the current end is where the first block will start.
  Put32(rebuilt, folderAt, static_cast<uint32_t>(rebuilt.size()));
  for (const CabinetBlock& block : layout.blocks) {
    const size_t at = rebuilt.size();
    rebuilt.insert(rebuilt.end(), cabinet.begin() + block.at, cabinet.begin() + block.at + 8);
    rebuilt.insert(rebuilt.end(), 4, 0x3C);
    rebuilt.insert(rebuilt.end(), cabinet.begin() + block.at + 8, cabinet.begin() + block.at + 8 + block.dataBytes);
    // Data starts 12 bytes in, after the header and the block's 4 reserve bytes. Its sum seeds the
    // next one, which covers the two size fields and, if asked, the reserve, but not the checksum
    // itself.
    const uint32_t dataSum = FormatChecksum(rebuilt.data() + at + 12, block.dataBytes, 0);
    Put32(rebuilt, at, FormatChecksum(rebuilt.data() + at + 4, reserveInChecksum ? 8 : 4, dataSum));
  }
  Put32(rebuilt, 8, static_cast<uint32_t>(rebuilt.size()));
  return rebuilt;
}

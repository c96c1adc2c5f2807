#pragma once
// Cabinet fixtures as bytes: reading and writing them, and finding the fields that tests change. Only
// single-folder cabinets without reserve fields are parsed, which is what gcab makes.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The cabinets the build makes with gcab, beside the test binary.
std::wstring CabinetFixture(const wchar_t* name);
Bytes ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const Bytes& bytes);

uint16_t Get16(const Bytes& bytes, size_t at);
uint32_t Get32(const Bytes& bytes, size_t at);
void Put16(Bytes& bytes, size_t at, uint16_t value);
void Put32(Bytes& bytes, size_t at, uint32_t value);

struct CabinetBlock {
  size_t at;         // offset of the CFDATA header
  size_t dataBytes;  // cbData
};

struct CabinetLayout {
  size_t folderAt = 36;
  size_t firstFileAt = 0;  // coffFiles
  size_t filesEnd = 0;     // end of the file table
  std::vector<CabinetBlock> blocks;
};

CabinetLayout ParseCabinet(const Bytes& cabinet);

// Field offsets inside a CFFILE entry.
constexpr size_t kEntrySize = 0;
constexpr size_t kEntryFolder = 8;
constexpr size_t kEntryDate = 10;
constexpr size_t kEntryTime = 12;
constexpr size_t kEntryAttributes = 14;

// The same cabinet with every reserve field in use (header, folder and block reserves), each block's
// checksum summing its reserve bytes as the published format has it, or not, as cabextract and Wine do.
// The checksums are worked out by the tests' own implementation of the format, not the product's. The
// header's reserve holds headerReserve bytes; the folders' and the blocks' 4 each.
Bytes AddReserveFields(const Bytes& cabinet, bool reserveInChecksum, uint16_t headerReserve = 8);

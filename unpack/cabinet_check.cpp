#include "unpack/cabinet_check.h"

namespace {

constexpr uint64_t kHeaderBytes = 36;
constexpr uint16_t kFlagReserve = 0x4;
constexpr uint64_t kMaxHeaderReserve = 60000;
constexpr uint64_t kFolderBytes = 8;
constexpr uint64_t kFileEntryBytes = 16;
constexpr uint64_t kNameBytes = 256;  // at most 255 bytes and the NUL
constexpr uint64_t kBlockHeaderBytes = 8;
constexpr uint64_t kMaxBlockData = 32768 + 6144;
constexpr uint64_t kMaxBlockUncompressed = 32768;
constexpr uint16_t kFirstContinuedFolder = 0xFFFD;  // 0xFFFD..0xFFFF: the file spans into another cabinet
// The folders' uncompressed sizes are kept in a fixed table for the file-range checks. A setup payload has
// one folder; a cabinet of more is refused rather than given a table of 65,535 sizes.
constexpr unsigned kMaxFolders = 256;

// The format is little-endian, as the one processor the product is built for; a field may lie at any
// offset, which x64 loads take as they are.
uint16_t Read16(const uint8_t* p) {
  uint16_t value;
  __builtin_memcpy(&value, p, sizeof(value));
  return value;
}
uint32_t Read32(const uint8_t* p) {
  uint32_t value;
  __builtin_memcpy(&value, p, sizeof(value));
  return value;
}

// Offsets and lengths are 64-bit and compared against the file's size, so no sum of 16- and 32-bit fields
// can wrap around.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// The method's parameters as the format defines them; any other bit means damage, and a decoder fed an
// unexpected method or window would walk the data with the wrong rules.
bool IsKnownCompression(uint16_t type) {
  switch (type & 0x000F) {
    case 0:
    case 1:
      return type == (type & 0x000F);
    case 2: {
      if ((type & 0xE000) != 0) return false;
      const unsigned level = (type >> 4) & 0xF;
      const unsigned memory = (type >> 8) & 0x1F;
      return level >= 1 && level <= 7 && memory >= 10 && memory <= 21;
    }
    case 3: {
      if ((type & 0xE0F0) != 0) return false;
      const unsigned window = (type >> 8) & 0x1F;
      return window >= 15 && window <= 21;
    }
    default:
      return false;
  }
}

struct Layout {
  uint64_t folderReserve = 0;
  uint64_t blockReserve = 0;
  uint64_t foldersAt = 0;
};

// Walks one folder's chain of blocks, which must not begin before *from; moves *from to the chain's end
// and gives the folder's uncompressed size.
bool CheckFolderBlocks(const uint8_t* bytes, uint64_t size, const Layout& layout, const uint8_t* folder, uint64_t* from,
                       uint64_t* uncompressed) {
  uint64_t at = Read32(folder);
  const unsigned blocks = Read16(folder + 4);
  const uint16_t type = Read16(folder + 6);
  if (!IsKnownCompression(type)) return false;
  *uncompressed = 0;
  if (blocks == 0) return true;  // the folder of a 0-byte file
  if (at < *from) return false;
  const uint64_t headerBytes = kBlockHeaderBytes + layout.blockReserve;
  for (unsigned i = 0; i < blocks; ++i) {
    if (!Inside(at, headerBytes, size)) return false;
    const uint8_t* block = bytes + at;
    const uint32_t checksum = Read32(block);
    const uint64_t dataBytes = Read16(block + 4);
    const uint64_t uncompressedBytes = Read16(block + 6);
    // 0 uncompressed bytes marks a block that goes on in the next cabinet of a set.
    if (dataBytes > kMaxBlockData || uncompressedBytes == 0 || uncompressedBytes > kMaxBlockUncompressed) {
      return false;
    }
    if (!Inside(at + headerBytes, dataBytes, size)) return false;
    const uint8_t* data = block + headerBytes;
    if ((type & 0x000F) == 0 && dataBytes != uncompressedBytes) return false;
    if ((type & 0x000F) == 1 && (dataBytes < 2 || data[0] != 'C' || data[1] != 'K')) return false;
    if (checksum != 0) {
      // The published format sums the block's reserve bytes too; cabextract and Wine's library sum only
      // cbData and cbUncomp. Either is taken: they differ only where blocks carry reserve bytes.
      const uint32_t dataSum = CabinetChecksum(data, static_cast<size_t>(dataBytes), 0);
      if (CabinetChecksum(block + 4, static_cast<size_t>(headerBytes - 4), dataSum) != checksum &&
          CabinetChecksum(block + 4, 4, dataSum) != checksum) {
        return false;
      }
    }
    *uncompressed += uncompressedBytes;
    at += headerBytes + dataBytes;
  }
  *from = at;
  return true;
}

// Finds the header's end and the reserve sizes. A cabinet of a set (previous or next flag) is refused here,
// which also rules out the cabinet-name strings that follow the header in a set.
bool CheckHeader(const uint8_t* bytes, uint64_t size, Layout* layout) {
  if (size < kHeaderBytes) return false;
  if (bytes[0] != 'M' || bytes[1] != 'S' || bytes[2] != 'C' || bytes[3] != 'F') return false;
  if (Read32(bytes + 8) != size) return false;
  if (bytes[24] != 3 || bytes[25] != 1) return false;
  const uint16_t flags = Read16(bytes + 30);
  // Previous (0x1) or next (0x2) cabinet, or a bit the format does not define.
  if ((flags & ~kFlagReserve) != 0) return false;
  uint64_t at = kHeaderBytes;
  if (flags & kFlagReserve) {
    if (!Inside(at, 4, size)) return false;
    const uint64_t headerReserve = Read16(bytes + at);
    if (headerReserve > kMaxHeaderReserve) return false;
    layout->folderReserve = bytes[at + 2];
    layout->blockReserve = bytes[at + 3];
    at += 4;
    if (!Inside(at, headerReserve, size)) return false;
    at += headerReserve;
  }
  layout->foldersAt = at;
  return true;
}

}  // namespace

uint32_t CabinetChecksum(const uint8_t* bytes, size_t count, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; count - i >= 4; i += 4) sum ^= Read32(bytes + i);
  // The 1 to 3 bytes left over go in with the first of them most significant, unlike the whole groups.
  uint32_t rest = 0;
  for (; i < count; ++i) rest = rest << 8 | bytes[i];
  return sum ^ rest;
}

bool IsWholeCabinet(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) return false;
  const uint64_t total = size;
  Layout layout;
  if (!CheckHeader(bytes, total, &layout)) return false;

  const unsigned folders = Read16(bytes + 26);
  const unsigned files = Read16(bytes + 28);
  if (folders == 0 || folders > kMaxFolders || files == 0) return false;
  const uint64_t folderBytes = kFolderBytes + layout.folderReserve;
  if (!Inside(layout.foldersAt, folders * folderBytes, total)) return false;
  const uint64_t foldersEnd = layout.foldersAt + folders * folderBytes;

  // The file table: entries one after another, each a fixed part and a name ended within 256 bytes.
  const uint64_t filesAt = Read32(bytes + 16);
  if (filesAt < foldersEnd) return false;
  uint64_t at = filesAt;
  for (unsigned i = 0; i < files; ++i) {
    if (!Inside(at, kFileEntryBytes + 1, total)) return false;
    const uint64_t nameAt = at + kFileEntryBytes;
    uint64_t length = 0;
    while (length < kNameBytes && nameAt + length < total && bytes[nameAt + length] != 0) ++length;
    if (length == kNameBytes || nameAt + length == total) return false;
    at = nameAt + length + 1;
  }

  // Each folder's blocks, in folder order, after the tables and after the previous folder's blocks: no two
  // chains share bytes, so the walk reads each byte of the file at most once.
  uint32_t folderSizes[kMaxFolders];
  uint64_t from = at;
  for (unsigned f = 0; f < folders; ++f) {
    uint64_t uncompressed = 0;
    const uint8_t* folder = bytes + layout.foldersAt + f * folderBytes;
    if (!CheckFolderBlocks(bytes, total, layout, folder, &from, &uncompressed)) return false;
    folderSizes[f] = static_cast<uint32_t>(uncompressed);  // at most 65,535 blocks of 32,768 bytes
  }

  // Every file's range lies within its folder's uncompressed stream.
  at = filesAt;
  for (unsigned i = 0; i < files; ++i) {
    const uint8_t* entry = bytes + at;
    const uint64_t fileBytes = Read32(entry);
    const uint64_t offset = Read32(entry + 4);
    const unsigned folder = Read16(entry + 8);
    if (folder >= kFirstContinuedFolder || folder >= folders) return false;
    if (offset > folderSizes[folder] || fileBytes > folderSizes[folder] - offset) return false;
    at += kFileEntryBytes;
    while (bytes[at] != 0) ++at;  // the first pass found every name's NUL
    ++at;
  }
  return true;
}

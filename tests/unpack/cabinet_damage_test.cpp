#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cabinet_bytes.h"
#include "process.h"
#include "scratch.h"
#include "unpack/cabinet_check.h"

namespace {

TEST(CabinetChecksumTest, MatchesTheChecksumsGcabWrote) {
  for (const wchar_t* name : {L"one.cab", L"two.cab", L"named.cab"}) {
    const Bytes cabinet = ReadBytes(CabinetFixture(name));
    const CabinetLayout layout = ParseCabinet(cabinet);
    ASSERT_FALSE(layout.blocks.empty());
    for (const CabinetBlock& block : layout.blocks) {
      const uint32_t dataSum = CabinetChecksum(cabinet.data() + block.at + 8, block.dataBytes, 0);
      EXPECT_EQ(Get32(cabinet, block.at), CabinetChecksum(cabinet.data() + block.at + 4, 4, dataSum))
          << testing::PrintToString(name) << " block at " << block.at << ", " << block.dataBytes << " bytes";
    }
  }
  // The bytes after the last whole group count first-most-significant (gcab's blocks leave 0, 2 and 3).
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  EXPECT_EQ(0x04030201u ^ 0x05u, CabinetChecksum(bytes, 5, 0));
  EXPECT_EQ(0x04030201u ^ 0x050607u ^ 0xFFu, CabinetChecksum(bytes, 7, 0xFF));
}

// Recomputes every block checksum, so that a row changes only what it means to change.
void Reseal(Bytes& cabinet) {
  for (const CabinetBlock& block : ParseCabinet(cabinet).blocks) {
    const uint32_t dataSum = CabinetChecksum(cabinet.data() + block.at + 8, block.dataBytes, 0);
    Put32(cabinet, block.at, CabinetChecksum(cabinet.data() + block.at + 4, 4, dataSum));
  }
}

// Lengthens the first file's name to `length` bytes, moving the blocks behind it.
void NameOfLength(Bytes& cabinet, size_t length) {
  const CabinetLayout layout = ParseCabinet(cabinet);
  const size_t nameAt = layout.firstFileAt + 16;
  const size_t grow = length - (layout.filesEnd - 1 - nameAt);
  cabinet.insert(cabinet.begin() + nameAt, grow, 'n');
  Put32(cabinet, 8, static_cast<uint32_t>(cabinet.size()));
  Put32(cabinet, layout.folderAt, Get32(cabinet, layout.folderAt) + static_cast<uint32_t>(grow));
}

struct WholeCase {
  const char* name;
  const wchar_t* fixture;
  void (*craft)(Bytes& cabinet);
  bool whole;
};

const WholeCase kWholeCases[] = {
    {"gcab, one file", L"one.cab", nullptr, true},
    {"gcab, two files, the second ending at the folder's end", L"two.cab", nullptr, true},
    {"gcab, one block", L"named.cab", nullptr, true},
    {"name of 255 bytes", L"one.cab", [](Bytes& c) { NameOfLength(c, 255); }, true},
    {"name of 256 bytes", L"one.cab", [](Bytes& c) { NameOfLength(c, 256); }, false},
    {"folder 0xFFFD without a set", L"one.cab", [](Bytes& c) { Put16(c, Get32(c, 16) + kEntryFolder, 0xFFFD); }, false},
    {"folder 0xFFFF without a set", L"one.cab", [](Bytes& c) { Put16(c, Get32(c, 16) + kEntryFolder, 0xFFFF); }, false},
    {"file one byte longer than its folder", L"one.cab",
     [](Bytes& c) { Put32(c, Get32(c, 16) + kEntrySize, Get32(c, Get32(c, 16) + kEntrySize) + 1); }, false},
    {"block of 0 uncompressed bytes", L"one.cab",
     [](Bytes& c) {
       Put16(c, ParseCabinet(c).blocks.back().at + 6, 0);
       Reseal(c);
     },
     false},
    {"no checksums", L"one.cab",
     [](Bytes& c) {
       for (const CabinetBlock& block : ParseCabinet(c).blocks) Put32(c, block.at, 0);
     },
     true},
    {"bytes after the last block", L"one.cab",
     [](Bytes& c) {
       c.push_back(0);
       Put32(c, 8, static_cast<uint32_t>(c.size()));
     },
     true},
    {"reserve fields, summed as the format has it", L"one.cab", [](Bytes& c) { c = AddReserveFields(c, true); }, true},
    {"reserve fields, summed as cabextract does", L"one.cab", [](Bytes& c) { c = AddReserveFields(c, false); }, true},
    {"reserve fields, a reserve byte changed", L"one.cab",
     [](Bytes& c) {
       c = AddReserveFields(c, true);
       c.at(Get32(c, 48) + 8) ^= 1;  // the first block's reserve; the folder table begins at 48
     },
     false},
    {"empty", L"one.cab", [](Bytes& c) { c.clear(); }, false},
};

TEST(IsWholeCabinetTest, CasesNoSingleBitFlipMakes) {
  for (const WholeCase& row : kWholeCases) {
    Bytes cabinet = ReadBytes(CabinetFixture(row.fixture));
    if (row.craft != nullptr) row.craft(cabinet);
    EXPECT_EQ(row.whole, IsWholeCabinet(cabinet.data(), cabinet.size())) << row.name;
  }
  EXPECT_FALSE(IsWholeCabinet(nullptr, 0));
}

// --- One field wrong in a cabinet that is whole without it. ---

// Offsets of the header fields and of the first folder entry, in a cabinet without a header reserve.
constexpr size_t kHeaderSize = 8;
constexpr size_t kHeaderFiles = 16;
constexpr size_t kHeaderMinor = 24;
constexpr size_t kHeaderMajor = 25;
constexpr size_t kHeaderFolders = 26;
constexpr size_t kHeaderFileCount = 28;
constexpr size_t kHeaderFlags = 30;
constexpr size_t kFolder = 36;
constexpr size_t kFolderBlocks = 4;
constexpr size_t kFolderType = 6;

size_t FirstEntry(const Bytes& cabinet) { return Get32(cabinet, kHeaderFiles); }

// The first file made shorter by the last block's bytes: the folder then holds more than its files, which
// a cabinet may.
void LastBlockBeyondTheFile(Bytes& cabinet) {
  const uint16_t last = Get16(cabinet, ParseCabinet(cabinet).blocks.back().at + 6);
  Put32(cabinet, FirstEntry(cabinet) + kEntrySize, Get32(cabinet, FirstEntry(cabinet) + kEntrySize) - last);
}

// The one folder split in two with chains one after the other: the first block alone, holding the file
// (cut to that block's bytes), then the other blocks.
void TwoFolders(Bytes& cabinet) {
  const CabinetLayout layout = ParseCabinet(cabinet);
  const uint16_t blocks = Get16(cabinet, kFolder + kFolderBlocks);
  const Bytes folder(cabinet.begin() + kFolder, cabinet.begin() + kFolder + 8);
  cabinet.insert(cabinet.begin() + kFolder + 8, folder.begin(), folder.end());
  Put32(cabinet, kHeaderSize, static_cast<uint32_t>(cabinet.size()));
  Put16(cabinet, kHeaderFolders, 2);
  Put32(cabinet, kHeaderFiles, Get32(cabinet, kHeaderFiles) + 8);
  Put32(cabinet, kFolder, static_cast<uint32_t>(layout.blocks[0].at + 8));
  Put16(cabinet, kFolder + kFolderBlocks, 1);
  Put32(cabinet, kFolder + 8, static_cast<uint32_t>(layout.blocks[1].at + 8));
  Put16(cabinet, kFolder + 8 + kFolderBlocks, static_cast<uint16_t>(blocks - 1));
  Put32(cabinet, FirstEntry(cabinet) + kEntrySize, Get16(cabinet, layout.blocks[0].at + 8 + 6));
}

// One byte more of header reserve, and every offset behind it moved.
void OneMoreHeaderReserveByte(Bytes& cabinet) {
  const uint16_t reserve = Get16(cabinet, 36);
  const size_t folderAt = 40 + reserve;
  cabinet.insert(cabinet.begin() + folderAt, 0xA5);
  Put16(cabinet, 36, static_cast<uint16_t>(reserve + 1));
  Put32(cabinet, kHeaderSize, static_cast<uint32_t>(cabinet.size()));
  Put32(cabinet, kHeaderFiles, Get32(cabinet, kHeaderFiles) + 1);
  Put32(cabinet, folderAt + 1, Get32(cabinet, folderAt + 1) + 1);
}

struct OneFieldCase {
  const char* name;
  void (*shape)(Bytes& cabinet);  // nullptr: one.cab as gcab made it; whole either way
  void (*change)(Bytes& cabinet);
};

const OneFieldCase kOneFieldCases[] = {
    {"no files", nullptr, [](Bytes& c) { Put16(c, kHeaderFileCount, 0); }},
    // Of 0 bytes, so that no size of a folder past the table could refuse it in place of the index.
    {"a file in the folder after the last", [](Bytes& c) { Put32(c, FirstEntry(c) + kEntrySize, 0); },
     [](Bytes& c) { Put16(c, FirstEntry(c) + kEntryFolder, Get16(c, kHeaderFolders)); }},
    {"version 1.2", nullptr, [](Bytes& c) { c[kHeaderMinor] = 2; }},
    {"version 1.4", nullptr, [](Bytes& c) { c[kHeaderMinor] = 4; }},
    {"version 2.3", nullptr, [](Bytes& c) { c[kHeaderMajor] = 2; }},
    {"flag: a previous cabinet", nullptr, [](Bytes& c) { Put16(c, kHeaderFlags, 0x1); }},
    {"flag: a next cabinet", nullptr, [](Bytes& c) { Put16(c, kHeaderFlags, 0x2); }},
    {"flag: one the format does not define", nullptr, [](Bytes& c) { Put16(c, kHeaderFlags, 0x8); }},
    {"a block of 0 uncompressed bytes", LastBlockBeyondTheFile,
     [](Bytes& c) {
       Put16(c, ParseCabinet(c).blocks.back().at + 6, 0);
       Reseal(c);
     }},
    // The MSZIP blocks declared stored: their data and uncompressed sizes differ.
    {"stored blocks whose sizes differ", nullptr, [](Bytes& c) { Put16(c, kFolder + kFolderType, 0); }},
    {"an MSZIP block without \"CK\"", nullptr,
     [](Bytes& c) {
       c.at(ParseCabinet(c).blocks.at(1).at + 8) = 'c';
       Reseal(c);
     }},
    {"the second folder's chain begins inside the first's", TwoFolders,
     [](Bytes& c) { Put32(c, kFolder + 8, Get32(c, kFolder)); }},
    {"a header reserve of 60,001 bytes", [](Bytes& c) { c = AddReserveFields(c, true, 60000); },
     OneMoreHeaderReserveByte},
};

// Each row's cabinet is whole before its one change and refused after it, so the refusal can only come
// from the field the row is about: a cabinet broken in several places would pass this test even if the
// check for that field were missing.
TEST(IsWholeCabinetTest, OneWrongFieldIsRefusedOnItsOwn) {
  const Bytes original = ReadBytes(CabinetFixture(L"one.cab"));
  ASSERT_EQ(3u, ParseCabinet(original).blocks.size()) << "the rows need three blocks";
  for (const OneFieldCase& row : kOneFieldCases) {
    Bytes cabinet = original;
    if (row.shape != nullptr) row.shape(cabinet);
    EXPECT_TRUE(IsWholeCabinet(cabinet.data(), cabinet.size())) << row.name << ": before the change";
    row.change(cabinet);
    EXPECT_FALSE(IsWholeCabinet(cabinet.data(), cabinet.size())) << row.name;
  }
}

// --- The sweep: damaged cabinets through the whole expansion, each in a child process. ---

struct Damage {
  std::string what;
  size_t keep;    // the cabinet is cut to this many bytes
  size_t flipAt;  // SIZE_MAX: no flip
  uint8_t flipMask;
  bool checksummed;  // the damage lies in what a block checksum covers
};

std::vector<Damage> Damages(const Bytes& cabinet) {
  std::vector<Damage> damages;
  const CabinetLayout layout = ParseCabinet(cabinet);
  const size_t size = cabinet.size();
  auto cut = [&](size_t keep) { damages.push_back({"cut to " + std::to_string(keep), keep, SIZE_MAX, 0, false}); };
  auto flip = [&](const char* area, size_t at, uint8_t mask, bool checksummed) {
    damages.push_back({std::string(area) + " bit " + std::to_string(mask) + " at " + std::to_string(at), size, at, mask,
                       checksummed});
  };

  for (size_t keep : {size_t{0}, size_t{1}, size_t{4}, size_t{35}, size_t{36}, size_t{44}, size - 1}) cut(keep);
  for (size_t keep = 45; keep < size - 1; keep += 401) cut(keep);
  for (const CabinetBlock& block : layout.blocks) {
    for (size_t keep : {block.at, block.at + 7, block.at + 8, block.at + 9, block.at + 8 + block.dataBytes - 1}) {
      cut(keep);
    }
  }

  // Header, folder table and file table: every bit.
  for (size_t at = 0; at < layout.filesEnd; ++at) {
    const char* area = at < 36 ? "header" : at < layout.firstFileAt ? "folder" : "file entry";
    for (int bit = 0; bit < 8; ++bit) flip(area, at, static_cast<uint8_t>(1 << bit), false);
  }
  // Block headers: every bit; all of csum, cbData and cbUncomp are covered by the checksum.
  for (const CabinetBlock& block : layout.blocks) {
    for (size_t at = block.at; at < block.at + 8; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(1 << bit);
        // A checksum that turns 0 switches the check off over intact data: not damage the sum can show.
        const bool toZero =
            at < block.at + 4 && (Get32(cabinet, block.at) ^ (uint32_t{mask} << 8 * (at - block.at))) == 0;
        flip("block header", at, mask, !toZero);
      }
    }
  }
  // Data: the first bytes (the "CK" and the deflate block header), the last, and some in between.
  std::mt19937 random(20240607);
  for (const CabinetBlock& block : layout.blocks) {
    const size_t data = block.at + 8;
    std::vector<size_t> places = {data, data + 1, data + 2, data + 3, data + block.dataBytes - 1};
    for (int i = 0; i < 25; ++i) places.push_back(data + random() % block.dataBytes);
    for (size_t at : places) flip("data", at, static_cast<uint8_t>(1 << (random() % 8)), true);
  }
  return damages;
}

enum class Ending { kTrue, kFalse, kCrash, kTimeout };

constexpr DWORD kHungProbe = 0xDEAD;

// Runs the probe on a list and gives its exit code. The limit is on each case, not on the list: a probe
// that adds no answer to `resultsPath` for 30 s is taken for hung and ends with kHungProbe, however many
// cases a slow machine has it get through before.
DWORD RunProbe(const std::wstring& commandLine, const std::wstring& resultsPath) {
  HANDLE probe = StartExact(BinaryDirectory() + L"cabinet_probe.exe", commandLine);
  if (probe == nullptr) {
    ADD_FAILURE() << "the probe did not start: " << GetLastError();
    return kHungProbe;
  }
  ULONGLONG answered = 0;
  for (;;) {
    if (WaitForSingleObject(probe, 30000) != WAIT_TIMEOUT) break;
    WIN32_FILE_ATTRIBUTE_DATA results;
    const ULONGLONG now = GetFileAttributesExW(resultsPath.c_str(), GetFileExInfoStandard, &results)
                              ? (static_cast<ULONGLONG>(results.nFileSizeHigh) << 32) | results.nFileSizeLow
                              : 0;
    if (now == answered) {
      TerminateProcess(probe, kHungProbe);
      WaitForSingleObject(probe, INFINITE);
      break;
    }
    answered = now;
  }
  DWORD exitCode = kHungProbe;
  GetExitCodeProcess(probe, &exitCode);
  CloseHandle(probe);
  return exitCode;
}

TEST(CabinetDamageTest, NoDamagedCabinetCrashesHangsOrLeavesAFile) {
  const Bytes original = ReadBytes(CabinetFixture(L"one.cab"));
  ASSERT_TRUE(IsWholeCabinet(original.data(), original.size()));
  const std::vector<Damage> damages = Damages(original);
  ScratchDirectory scratch;

  std::vector<std::wstring> cabinets;
  std::vector<std::wstring> destinations;
  for (size_t i = 0; i < damages.size(); ++i) {
    Bytes cabinet(original.begin(), original.begin() + damages[i].keep);
    if (damages[i].flipAt != SIZE_MAX) cabinet[damages[i].flipAt] ^= damages[i].flipMask;
    cabinets.push_back(scratch / (L"c" + std::to_wstring(i) + L".cab"));
    destinations.push_back(scratch / (L"d" + std::to_wstring(i) + L".exe"));
    WriteBytes(cabinets.back(), cabinet);
  }

  // One probe runs the cases from `next` on; after a crash or a hang the case it stopped at is counted and
  // a new probe goes on after it.
  std::vector<Ending> endings;
  const std::wstring resultsPath = scratch / L"results.txt";
  while (endings.size() < damages.size()) {
    const size_t first = endings.size();
    std::string list;
    for (size_t i = first; i < damages.size(); ++i) {
      const auto utf8 = [](const std::wstring& text) {
        std::string bytes(text.size() * 3, '\0');
        bytes.resize(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, nullptr));
        return bytes;
      };
      list += utf8(cabinets[i]) + "\t" + utf8(destinations[i]) + "\n";
    }
    const std::wstring listPath = scratch / L"list.txt";
    WriteBytes(listPath, Bytes(list.begin(), list.end()));
    DeleteFileW(resultsPath.c_str());
    const DWORD exitCode =
        RunProbe(L"cabinet_probe --list \"" + listPath + L"\" \"" + resultsPath + L"\"", resultsPath);
    const Bytes answers = PathExists(resultsPath) ? ReadBytes(resultsPath) : Bytes();
    for (uint8_t answer : answers) endings.push_back(answer == '1' ? Ending::kTrue : Ending::kFalse);
    if (exitCode != 0 && endings.size() < damages.size()) {
      endings.push_back(exitCode == kHungProbe ? Ending::kTimeout : Ending::kCrash);
      ADD_FAILURE() << damages[endings.size() - 1].what << ": the probe ended with 0x" << std::hex << exitCode;
    } else if (answers.size() != damages.size() - first) {
      FAIL() << "the probe answered " << answers.size() << " of " << damages.size() - first << " cases";
    }
  }

  int counts[4] = {};
  for (size_t i = 0; i < damages.size(); ++i) {
    ++counts[static_cast<int>(endings[i])];
    if (endings[i] == Ending::kFalse) {
      EXPECT_FALSE(PathExists(destinations[i])) << damages[i].what << ": a file is left after false";
    }
    if (endings[i] == Ending::kTrue) {
      EXPECT_FALSE(damages[i].checksummed) << damages[i].what << ": expanded although a checksum shows it";
      EXPECT_TRUE(PathExists(destinations[i])) << damages[i].what;
    }
  }
  std::printf("damaged cabinets: %zu; true %d, false %d, crash %d, timeout %d\n", damages.size(), counts[0], counts[1],
              counts[2], counts[3]);
  RecordProperty("cases", static_cast<int>(damages.size()));
  RecordProperty("true", counts[0]);
  RecordProperty("false", counts[1]);
  RecordProperty("crash", counts[2]);
  RecordProperty("timeout", counts[3]);
}

}  // namespace

#include "unpack/cabinet.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "cabinet_bytes.h"
#include "import_swap.h"
#include "process.h"
#include "scratch.h"
#include "unpack/cabinet_check.h"

namespace {

// Wine accepts a creation time through FileBasicInfo and then discards it, so what the expansion asks for
// is read from the call's arguments.
struct BasicInfoRecorder {
  static inline std::vector<FILE_BASIC_INFO> calls;
  static inline decltype(&::SetFileInformationByHandle) real = nullptr;

  static BOOL WINAPI Set(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileBasicInfo && size == sizeof(FILE_BASIC_INFO)) {
      calls.push_back(*static_cast<FILE_BASIC_INFO*>(info));
    }
    return real(file, kind, info, size);
  }
};

// --- Cabinets made from gcab's, changed where gcab has no option for it. ---

void ReadOnlyRunAfterExtraction(Bytes& cabinet) {
  Put16(cabinet, ParseCabinet(cabinet).firstFileAt + kEntryAttributes, 0x61);
}

void MonthZero(Bytes& cabinet) { Put16(cabinet, ParseCabinet(cabinet).firstFileAt + kEntryDate, 41 << 9 | 4); }

void CutInHalf(Bytes& cabinet) { cabinet.resize(cabinet.size() / 2); }

void FlipDataBit(Bytes& cabinet) { cabinet.at(ParseCabinet(cabinet).blocks.at(1).at + 8 + 100) ^= 0x10; }

// Inserts the set's cabinet and disk names after the header, as a cabinet of a set carries them, and moves
// the offsets behind them.
void MakeSetMember(Bytes& cabinet, uint16_t flag, uint16_t folderOfFirstFile) {
  const CabinetLayout layout = ParseCabinet(cabinet);
  const std::string names("other.cab\0disk 2\0", 17);
  cabinet.insert(cabinet.begin() + 36, names.begin(), names.end());
  const uint32_t moved = static_cast<uint32_t>(names.size());
  Put16(cabinet, 30, flag);
  Put32(cabinet, 8, static_cast<uint32_t>(cabinet.size()));
  Put32(cabinet, 16, static_cast<uint32_t>(layout.firstFileAt) + moved);
  Put32(cabinet, layout.folderAt + moved, Get32(cabinet, layout.folderAt + moved) + moved);
  const size_t entry = layout.firstFileAt + moved;
  Put16(cabinet, entry + kEntryFolder, folderOfFirstFile);
}

void ContinuesIntoNext(Bytes& cabinet) {
  MakeSetMember(cabinet, 0x2, 0xFFFE);
  // The file is longer than what this cabinet holds of it.
  const size_t entry = Get32(cabinet, 16);
  Put32(cabinet, entry + kEntrySize, Get32(cabinet, entry + kEntrySize) + 5000);
}

void BeginsWithPartialFile(Bytes& cabinet) { MakeSetMember(cabinet, 0x1, 0xFFFD); }

// Without checksums nothing before the library sees the damage: Wine's decoder stops after the first block
// and still announces the file's close.
void DamageUncheckedSecondBlock(Bytes& cabinet) {
  const CabinetLayout layout = ParseCabinet(cabinet);
  for (const CabinetBlock& block : layout.blocks) Put32(cabinet, block.at, 0);
  const CabinetBlock& second = layout.blocks.at(1);
  for (size_t i = 2; i < second.dataBytes; ++i) cabinet.at(second.at + 8 + i) = 0;
}

void DamageUncheckedReadOnly(Bytes& cabinet) {
  DamageUncheckedSecondBlock(cabinet);
  Put16(cabinet, ParseCabinet(cabinet).firstFileAt + kEntryAttributes, 0x21);
}

// Wine's library sums a block's cbData and cbUncomp but not its reserve bytes.
void WithReserveFields(Bytes& cabinet) { cabinet = AddReserveFields(cabinet, false); }

struct ExpandCase {
  const char* name;
  const wchar_t* fixture;
  void (*craft)(Bytes& cabinet);  // nullptr: as gcab made it
  // The destination holds an older file before the call: the expansion refuses it and leaves it as it
  // is, whatever the cabinet holds.
  bool existing;
  bool expanded;
  // After true: the fixture whose bytes the destination holds, the attributes asked for, and whether the
  // creation time is the entry's date and time (or 0 where they do not convert).
  const wchar_t* content;
  DWORD attributes;
  bool dated;
};

const ExpandCase kExpandCases[] = {
    {"one MSZIP file", L"one.cab", nullptr, false, true, L"setup.exe", 0x20, true},
    {"two files: the first only", L"two.cab", nullptr, false, true, L"setup.exe", 0x20, true},
    {"file named otherwise", L"named.cab", nullptr, false, true, L"readme.txt", 0x20, true},
    {"attributes 0x61: 0x40 dropped", L"one.cab", ReadOnlyRunAfterExtraction, false, true, L"setup.exe", 0x21, true},
    {"date that does not convert", L"one.cab", MonthZero, false, true, L"setup.exe", 0x20, false},
    {"reserve fields", L"one.cab", WithReserveFields, false, true, L"setup.exe", 0x20, true},
    {"existing destination", L"one.cab", nullptr, true, false, nullptr, 0, false},
    {"truncated cabinet", L"one.cab", CutInHalf, true, false, nullptr, 0, false},
    {"damaged checksummed data", L"one.cab", FlipDataBit, true, false, nullptr, 0, false},
    {"continues into a next cabinet", L"one.cab", ContinuesIntoNext, true, false, nullptr, 0, false},
    {"begins with a partial file", L"one.cab", BeginsWithPartialFile, true, false, nullptr, 0, false},
    {"not a cabinet", L"setup.exe", nullptr, true, false, nullptr, 0, false},
    // The library has begun to write the destination when the data run out: the partial file goes.
    {"data that end early, no checksums", L"one.cab", DamageUncheckedSecondBlock, false, false, nullptr, 0, false},
    {"data that end early, existing destination", L"one.cab", DamageUncheckedSecondBlock, true, false, nullptr, 0,
     false},
    {"data that end early, read-only entry", L"one.cab", DamageUncheckedReadOnly, false, false, nullptr, 0, false},
};

// The entry's MS-DOS date and time against a UTC time read back as local time.
void ExpectEntryTime(const Bytes& cabinet, const LARGE_INTEGER& creation, const char* row) {
  const size_t entry = Get32(cabinet, 16);
  const unsigned date = Get16(cabinet, entry + kEntryDate);
  const unsigned time = Get16(cabinet, entry + kEntryTime);
  FILETIME utc = {creation.LowPart, static_cast<DWORD>(creation.HighPart)};
  FILETIME local = {};
  SYSTEMTIME parts = {};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local)) << row;
  ASSERT_TRUE(FileTimeToSystemTime(&local, &parts)) << row;
  EXPECT_EQ(1980 + (date >> 9), parts.wYear) << row;
  EXPECT_EQ((date >> 5) & 0xF, parts.wMonth) << row;
  EXPECT_EQ(date & 0x1F, parts.wDay) << row;
  EXPECT_EQ(time >> 11, parts.wHour) << row;
  EXPECT_EQ((time >> 5) & 0x3F, parts.wMinute) << row;
  EXPECT_EQ((time & 0x1F) * 2, parts.wSecond) << row;
}

// The bias in minutes of a TZ of the form NAME[+|-]HOURS[:MINUTES] without daylight saving time; none for
// any other TZ (a zone file's name, or none at all).
std::optional<int> PosixZoneBias() {
  wchar_t zone[64];
  const DWORD length = GetEnvironmentVariableW(L"TZ", zone, 64);
  if (length == 0 || length >= 64) return std::nullopt;
  const wchar_t* at = zone;
  while (iswalpha(*at)) ++at;
  if (at - zone < 3) return std::nullopt;
  const int sign = *at == L'-' ? -1 : 1;
  if (*at == L'-' || *at == L'+') ++at;
  if (!iswdigit(*at)) return std::nullopt;
  wchar_t* end = nullptr;
  long minutes = 60 * wcstol(at, &end, 10);
  if (*end == L':') minutes += wcstol(end + 1, &end, 10);
  if (*end != L'\0') return std::nullopt;
  return sign * static_cast<int>(minutes);
}

TEST(ExpandCabinetTest, WritesTheFirstFileOnlyAndLeavesNothingAfterAFailure) {
  // This test also runs with TZ naming a zone away from UTC as a POSIX rule ("XST-5:45": a name, then the
  // hours and minutes to add to local time to get UTC, which is what Windows calls the bias). That zone
  // must be in effect, or the entry times below would be checked where local time and UTC are one.
  const std::optional<int> bias = PosixZoneBias();
  if (bias.has_value()) {
    TIME_ZONE_INFORMATION information;
    ASSERT_NE(TIME_ZONE_ID_INVALID, GetTimeZoneInformation(&information)) << GetLastError();
    ASSERT_EQ(*bias, information.Bias) << "the zone that TZ names is not in effect";
  }
  for (const ExpandCase& row : kExpandCases) {
    SCOPED_TRACE(row.name);
    ScratchDirectory scratch;
    Bytes cabinet = ReadBytes(CabinetFixture(row.fixture));
    if (row.craft != nullptr) row.craft(cabinet);
    const std::wstring cabinetPath = scratch / L"payload.cab";
    const std::wstring destination = scratch / L"setup.exe";
    WriteBytes(cabinetPath, cabinet);
    if (row.existing) CreateFileWithText(destination, "older");

    BasicInfoRecorder::calls.clear();
    bool expanded = false;
    {
      SWAP_IMPORT("kernel32.dll", SetFileInformationByHandle, BasicInfoRecorder::Set);
      BasicInfoRecorder::real = swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
      expanded = ExpandCabinet(cabinetPath.c_str(), destination.c_str());
    }

    EXPECT_EQ(row.expanded, expanded);
    std::vector<std::wstring> expectedNames = {L"payload.cab"};
    if (row.expanded || row.existing) expectedNames.push_back(L"setup.exe");
    EXPECT_EQ(expectedNames, FolderEntries(scratch.path())) << "nothing else is written beside the destination";
    if (row.expanded) {
      const Bytes expected = ReadBytes(CabinetFixture(row.content));
      EXPECT_TRUE(ReadBytes(destination) == expected) << "the destination holds the first file";
      ASSERT_EQ(1u, BasicInfoRecorder::calls.size());
      const FILE_BASIC_INFO& basic = BasicInfoRecorder::calls[0];
      EXPECT_EQ(row.attributes, basic.FileAttributes);
      EXPECT_EQ(0, basic.LastAccessTime.QuadPart);
      EXPECT_EQ(0, basic.LastWriteTime.QuadPart);
      EXPECT_EQ(0, basic.ChangeTime.QuadPart);
      if (row.dated) {
        ExpectEntryTime(cabinet, basic.CreationTime, row.name);
      } else {
        EXPECT_EQ(0, basic.CreationTime.QuadPart);
      }
    } else if (row.existing) {
      EXPECT_TRUE(ReadBytes(destination) == Bytes({'o', 'l', 'd', 'e', 'r'})) << "left as it was";
    }
  }
}

// The expanded file is delete-pending until it is complete; a completion that cannot take that back leaves
// no file, and must be a failed expansion, not a success with no setup program behind it.
struct RefusedCompletion {
  static inline int refusals = 0;
  static inline decltype(&::SetFileInformationByHandle) real = nullptr;
  static BOOL WINAPI Set(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileDispositionInfo && !static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile) {
      ++refusals;
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return real(file, kind, info, size);
  }
};

TEST(ExpandCabinetTest, SetupProgramThatCannotBeKeptAtTheEndIsAFailedExpansion) {
  ScratchDirectory scratch;
  const std::wstring cabinetPath = scratch / L"payload.cab";
  WriteBytes(cabinetPath, ReadBytes(CabinetFixture(L"one.cab")));
  SWAP_IMPORT("kernel32.dll", SetFileInformationByHandle, RefusedCompletion::Set);
  RefusedCompletion::real = swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
  RefusedCompletion::refusals = 0;
  EXPECT_FALSE(ExpandCabinet(cabinetPath.c_str(), (scratch / L"setup.exe").c_str()));
  EXPECT_EQ(1, RefusedCompletion::refusals);
  EXPECT_FALSE(PathExists(scratch / L"setup.exe"));
}

// The library takes its cabinet path in about 256 bytes of UTF-8; these directories fit a wide path of 259
// characters but not that. Each is two folders of half the length: Linux allows a name 255 bytes of UTF-8.
TEST(ExpandCabinetTest, ExpandsFromADirectoryTooLongForTheLibraryInUtf8) {
  std::wstring outsideTheBmp;
  for (int i = 0; i < 35; ++i) outsideTheBmp += L"\U0001F310";
  const struct {
    const char* name;
    std::wstring half;
  } rows[] = {
      {"130 Cyrillic", std::wstring(65, L'\u0416')},
      {"90 CJK", std::wstring(45, L'\u6587')},
      {"70 outside the BMP", outsideTheBmp},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirectory scratch;
    const std::wstring folder = scratch / (row.half + L"\\" + row.half + L"\\");
    ASSERT_TRUE(CreateDirectoryW((scratch / row.half).c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    const std::wstring cabinetPath = folder + L"payload.cab";
    ASSERT_LT(cabinetPath.size(), 260u);
    WriteBytes(cabinetPath, ReadBytes(CabinetFixture(L"one.cab")));

    const bool expanded = ExpandCabinet(cabinetPath.c_str(), (folder + L"setup.exe").c_str());
    EXPECT_TRUE(expanded);
    if (expanded) {
      EXPECT_TRUE(ReadBytes(folder + L"setup.exe") == ReadBytes(CabinetFixture(L"setup.exe")));
    }
  }
}

// The product runs one expansion per process; later calls keep the module.
struct LibraryRecorder {
  static inline int loads = 0;
  static inline decltype(&::LoadLibraryExW) realLoad = nullptr;

  static HMODULE WINAPI Load(LPCWSTR name, HANDLE file, DWORD flags) {
    ++loads;
    return realLoad(name, file, flags);
  }
};

TEST(ExpandCabinetTest, LaterCallsExpandWithTheLibraryAlreadyLoaded) {
  ASSERT_TRUE(LoadCabinetLibrary());
  ScratchDirectory scratch;
  const std::wstring cabinetPath = scratch / L"payload.cab";
  WriteBytes(cabinetPath, ReadBytes(CabinetFixture(L"one.cab")));

  SWAP_IMPORT("kernel32.dll", LoadLibraryExW, LibraryRecorder::Load);
  LibraryRecorder::realLoad = swap_LoadLibraryExW.Original<decltype(&::LoadLibraryExW)>();
  LibraryRecorder::loads = 0;
  for (int call = 1; call <= 2; ++call) {
    const std::wstring destination = scratch / (L"setup" + std::to_wstring(call) + L".exe");
    EXPECT_TRUE(ExpandCabinet(cabinetPath.c_str(), destination.c_str())) << call;
    EXPECT_TRUE(ReadBytes(destination) == ReadBytes(CabinetFixture(L"setup.exe"))) << call;
    // Pins that the library is loaded once per process.
    EXPECT_EQ(0, LibraryRecorder::loads) << call;
  }

  // A cabinet path that cannot be split is refused before the destination is touched.
  for (const wchar_t* path : {L"payload.cab", L"\\payload.cab"}) {
    EXPECT_FALSE(ExpandCabinet(path, (scratch / L"refused.exe").c_str())) << testing::PrintToString(path);
    EXPECT_FALSE(PathExists(scratch / L"refused.exe"));
  }
}

}  // namespace

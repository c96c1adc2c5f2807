// Random resource sets put into a copy of the product's own image and unpacked by ExtractPayloads into a
// fresh work directory. Each case must end with the outcome that the unpacking's rules give for its set,
// leave in the work directory exactly the files that outcome leaves, each whole, and nothing beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../unpack/cabinet_bytes.h"
#include "fuzz_loop.h"
#include "process.h"
#include "scratch.h"
#include "unpack/extract_payloads.h"

namespace {

// A resource type or name as handed to UpdateResourceW: an integer when number is not 0, else the text
// (which may be empty).
struct ResourceId {
  std::wstring text;
  WORD number = 0;
  const wchar_t* Get() const { return number != 0 ? MAKEINTRESOURCEW(number) : text.c_str(); }
  // As the resource directory keeps it: the update upper-cases names (the test draws no lower-case letter
  // beyond ASCII). '#' never starts a drawn name, so it marks the integers here.
  std::wstring Stored() const {
    if (number != 0) return L"#" + std::to_wstring(number);
    std::wstring upper = text;
    for (wchar_t& c : upper) {
      if (c >= L'a' && c <= L'z') c -= L'a' - L'A';
    }
    return upper;
  }
};

struct ResourceEntry {
  ResourceId type;
  ResourceId name;
  WORD language = 0;
  Bytes bytes;  // empty: made without data
};

const wchar_t* const kPayloadTypes[] = {L"B7", L"BL", L"BN"};
constexpr size_t kPathCapacity = 260;

// --- drawing a set ---

std::wstring RandomAsciiCase(Random& random, std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z' && OneIn(random, 3)) c += L'a' - L'A';
  }
  return text;
}

ResourceId RandomType(Random& random) {
  ResourceId type;
  const size_t pick = Below(random, 10);
  if (pick < 5) {
    type.text = RandomAsciiCase(random, kPayloadTypes[Below(random, 3)]);
  } else if (pick < 9) {
    static const wchar_t* const kNear[] = {L"B8", L"B", L"B77", L"XBL", L"BN ", L"7B"};
    type.text = kNear[Below(random, std::size(kNear))];
  } else {
    static const WORD kIntegers[] = {10 /* RT_RCDATA */, 6, 0x100, 0x7FFF};
    type.number = kIntegers[Below(random, std::size(kIntegers))];
  }
  return type;
}

const wchar_t* const kPayloadNames[] = {L"BROWSER.PACKED.7Z", L"SETUP.EX_", L"BROWSER.7Z", L"SETUP.EXE",
                                        L"SETUP.PATCH",       L"Browser",   L"setup"};
// A role's prefix cut short, behind something or in look-alike letters; no name at all; and names that are
// no file names: separators that lead out of the folder, a stream, characters a file name cannot hold,
// trailing dots and blanks that the file system drops, the expanded setup program's own name.
const wchar_t* const kNearNames[] = {L"BROWSE",
                                     L"SETU",
                                     L"X-SETUP.EXE",
                                     L"BR0WSER.7Z",
                                     L"\u0412ROWSER.7Z",
                                     L"SE\u0422UP.EXE",
                                     L"",
                                     L"MANIFEST",
                                     L"BROWSER\\..\\..\\..\\ESCAPED",
                                     L"SETUP\\..\\BROWSER.7Z",
                                     L"BROWSER/../../ESCAPED",
                                     L"SETUP/X",
                                     L"BROWSER:STREAM",
                                     L"SETUP.EX_.",
                                     L"SETUP.EXE ",
                                     L"SETUP.EXE.",
                                     L"BROWSER*",
                                     L"SETUP?",
                                     L"BROWSER\"",
                                     L"SETUP<|>",
                                     L"BROWSER\x01",
                                     L"SETUP\t1",
                                     L"BROWSER\\"};

std::wstring RandomNameTail(Random& random) {
  static const wchar_t kChars[] = L".-_ 0123456789ABXZ\u00c9\u0416\u4e2d\u00a0";
  std::wstring tail;
  for (size_t n = Below(random, 8); n > 0; --n) {
    if (OneIn(random, 20)) {
      tail += L"\U0001D11E";  // a pair of surrogates, kept together
    } else if (OneIn(random, 30)) {
      tail += L"\\/:"[Below(random, 3)];
    } else {
      tail += kChars[Below(random, std::size(kChars) - 1)];
    }
  }
  return tail;
}

// Long names sit at the edges: 259 characters fit a path buffer and 260 do not; work directory + name fit
// up to 259 characters.
std::wstring RandomResourceName(Random& random, size_t workDirLength) {
  std::wstring name;
  const size_t pick = Below(random, 8);
  if (pick < 5) {
    name = kPayloadNames[Below(random, std::size(kPayloadNames))];
  } else if (pick < 6) {
    name = kNearNames[Below(random, std::size(kNearNames))];
  } else {
    name = (OneIn(random, 2) ? L"BROWSER" : L"SETUP") + RandomNameTail(random);
  }
  if (OneIn(random, 8)) {
    const size_t edges[] = {258,
                            259,
                            260,
                            261,
                            kPathCapacity - 2 - workDirLength,
                            kPathCapacity - 1 - workDirLength,
                            kPathCapacity - workDirLength,
                            400};
    const size_t target = edges[Below(random, std::size(edges))];
    if (name.size() < target) name.append(target - name.size(), OneIn(random, 2) ? L'X' : L'.');
  }
  return RandomAsciiCase(random, name);
}

// Under "BL" mostly cabinets: whole, cut short, or only the signature; elsewhere bytes of 1 to 8 KiB.
Bytes RandomBytes(Random& random, bool cabinetType, const Bytes& cabinet) {
  if (cabinetType && !OneIn(random, 3)) {
    Bytes bytes = cabinet;
    const size_t pick = Below(random, 4);
    if (pick == 2) bytes.resize(1 + Below(random, bytes.size() - 1));
    if (pick == 3) bytes.resize(4 + Below(random, 60));
    return bytes;
  }
  const size_t size = OneIn(random, 2) ? 1 + Below(random, 16) : 17 + Below(random, 8192);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(Below(random, 256));
  return bytes;
}

bool IsType(const ResourceId& type, const wchar_t* name) { return type.number == 0 && type.Stored() == name; }

std::vector<ResourceEntry> RandomResourceSet(Random& random, const Bytes& cabinet, size_t workDirLength) {
  std::vector<ResourceEntry> entries;
  auto add = [&](ResourceId type, ResourceId name) {
    ResourceEntry entry;
    entry.type = type;
    entry.name = name;
    entry.bytes = RandomBytes(random, IsType(type, L"BL"), cabinet);
    entries.push_back(entry);
  };
  // Most sets start from an archive and a setup payload, so that many get as far as the files.
  if (!OneIn(random, 3)) {
    ResourceId archive;
    archive.text = OneIn(random, 2) ? L"BROWSER.PACKED.7Z" : RandomResourceName(random, workDirLength);
    ResourceId setup;
    setup.text = OneIn(random, 2) ? L"SETUP.EX_" : RandomResourceName(random, workDirLength);
    ResourceId archiveType;
    archiveType.text = kPayloadTypes[Below(random, 3)];
    ResourceId setupType;
    setupType.text = kPayloadTypes[Below(random, 3)];
    add(archiveType, archive);
    add(setupType, setup);
  }
  for (size_t n = Below(random, 4); n > 0; --n) {
    ResourceId name;
    if (OneIn(random, 6)) {
      name.number = static_cast<WORD>(1 + Below(random, 9));
    } else {
      name.text = RandomResourceName(random, workDirLength);
    }
    add(RandomType(random), name);
  }
  // The same name again in another language or under another type, some of them empty.
  for (size_t n = entries.size(), i = 0; i < n; ++i) {
    if (OneIn(random, 7)) {
      ResourceEntry again = entries[i];
      static const WORD kLanguages[] = {0x409, 0x407, 0x411};
      if (OneIn(random, 2)) {
        again.language = kLanguages[Below(random, 3)];
      } else {
        again.type.number = 0;
        again.type.text = kPayloadTypes[Below(random, 3)];
      }
      again.bytes = OneIn(random, 3) ? Bytes() : RandomBytes(random, IsType(again.type, L"BL"), cabinet);
      entries.push_back(again);
    }
    if (OneIn(random, 10)) entries[i].bytes.clear();
  }
  return entries;
}

// --- the image ---

std::wstring KeyOf(const ResourceEntry& entry) {
  return entry.type.Stored() + L"\n" + entry.name.Stored() + L"\n" + std::to_wstring(entry.language);
}

// Puts the set into the image. An entry given without data is an empty one (Wine's update makes an empty
// entry for data it is told to delete but does not hold; it drops empty data given as such), so it is given
// only for a name not yet used in its language; a later entry of the same name and language replaces the
// earlier. What stays is returned, one entry per name and language.
std::vector<ResourceEntry> BuildImage(const std::wstring& image, const std::vector<ResourceEntry>& entries) {
  std::map<std::wstring, ResourceEntry> kept;
  HANDLE update = BeginUpdateResourceW(image.c_str(), FALSE);
  EXPECT_NE(nullptr, update) << GetLastError();
  if (update == nullptr) return {};
  for (const ResourceEntry& entry : entries) {
    const std::wstring key = KeyOf(entry);
    if (entry.bytes.empty() && kept.count(key) != 0) continue;
    EXPECT_TRUE(UpdateResourceW(update, entry.type.Get(), entry.name.Get(), entry.language,
                                entry.bytes.empty() ? nullptr : const_cast<uint8_t*>(entry.bytes.data()),
                                static_cast<DWORD>(entry.bytes.size())))
        << GetLastError();
    kept[key] = entry;
  }
  EXPECT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
  std::vector<ResourceEntry> stays;
  for (const auto& [key, entry] : kept) stays.push_back(entry);
  return stays;
}

// The named entries of one type, in the resource directory's order: by their upper-case names, code unit
// by code unit.
std::vector<std::wstring> NamedEntries(const std::vector<ResourceEntry>& set, const wchar_t* type) {
  std::vector<std::wstring> names;
  for (const ResourceEntry& entry : set) {
    if (IsType(entry.type, type) && entry.name.number == 0) names.push_back(entry.name.Stored());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// NOLINTNEXTLINE(readability-non-const-parameter): the signature is EnumResNameProcW's
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR user) {
  if (!IS_INTRESOURCE(name)) reinterpret_cast<std::vector<std::wstring>*>(user)->push_back(name);
  return TRUE;
}

// --- what the unpacking must do with it ---

bool StartsWithAsciiNoCase(const std::wstring& text, const wchar_t* prefix) {
  for (size_t k = 0; prefix[k] != L'\0'; ++k) {
    if (k >= text.size()) return false;
    wchar_t c = text[k];
    if (c >= L'a' && c <= L'z') c -= L'a' - L'A';
    if (c != prefix[k]) return false;
  }
  return true;
}

// A name that can only be one file in the work directory: no separator, stream or device syntax, no
// character that a file name cannot hold.
bool IsPlainFileName(const std::wstring& name) {
  for (const wchar_t c : name) {
    if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

struct Prediction {
  RunOutcome outcome = MakeOutcome(0);
  std::wstring archivePath, archiveType, setupPath, setupType;
  std::map<std::wstring, Bytes> files;  // full path as the file system resolves it, and its bytes
};

// Where a path's file lands: the file system drops trailing dots and blanks.
std::wstring Resolved(const std::wstring& path) {
  wchar_t full[1024];
  const DWORD length = GetFullPathNameW(path.c_str(), 1024, full, nullptr);
  return length == 0 || length >= 1024 ? path : std::wstring(full, length);
}

Bytes ResourceBytes(HMODULE module, const wchar_t* type, const std::wstring& name) {
  // Which language is taken is the loader's choice, so its choice is asked for.
  HRSRC found = FindResourceW(module, name.c_str(), type);
  if (found == nullptr) return {};
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const uint8_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  return bytes == nullptr ? Bytes() : Bytes(bytes, bytes + size);
}

Prediction Predict(const std::vector<ResourceEntry>& set, HMODULE module, const std::wstring& workDir,
                   const Bytes& cabinet, const Bytes& cabinetContent) {
  Prediction p;
  std::wstring archiveName, setupName;
  Bytes archive, setup;
  for (const wchar_t* type : kPayloadTypes) {
    uint32_t error = 0;
    for (const std::wstring& name : NamedEntries(set, type)) {
      const Bytes bytes = ResourceBytes(module, type, name);
      if (bytes.empty()) break;
      const bool isArchive = StartsWithAsciiNoCase(name, L"BROWSER");
      if (!isArchive && !StartsWithAsciiNoCase(name, L"SETUP")) {
        error = ERROR_INVALID_DATA;
      } else if (!(isArchive ? archive : setup).empty()) {
        error = ERROR_TOO_MANY_NAMES;
      } else if (!IsPlainFileName(name)) {
        error = ERROR_INVALID_NAME;
      } else if (name.size() >= kPathCapacity) {
        error = ERROR_FILENAME_EXCED_RANGE;
      }
      if (error != 0) break;
      (isArchive ? archiveName : setupName) = name;
      (isArchive ? archive : setup) = bytes;
    }
    if (error != 0) {
      p.outcome = MakeOutcome(p.archiveType.empty() ? 112 : 115, error);
      return p;
    }
    if (p.archiveType.empty() && !archive.empty()) p.archiveType = type;
    if (p.setupType.empty() && !setup.empty()) {
      // A patch or a cabinet whose file would be the one the setup program is made as: refused.
      const bool namedLikeProgram =
          CompareStringOrdinal(Resolved(workDir + setupName).c_str(), -1, Resolved(workDir + L"setup.exe").c_str(), -1,
                               TRUE) == CSTR_EQUAL;
      if (lstrcmpW(type, L"BN") != 0 && namedLikeProgram) {
        p.outcome = MakeOutcome(115, ERROR_INVALID_NAME);
        return p;
      }
      p.setupType = type;
    }
  }
  if (archive.empty() || setup.empty()) {
    p.outcome = MakeOutcome(archive.empty() ? 112 : 115, ERROR_FILE_NOT_FOUND);
    return p;
  }
  p.archivePath = workDir;
  p.outcome = MakeOutcome(108);
  if (workDir.size() + archiveName.size() >= kPathCapacity) return p;
  p.archivePath += archiveName;
  p.files[Resolved(p.archivePath)] = archive;

  const std::wstring setupFile = p.setupType == L"BN" ? L"setup.exe" : setupName;
  p.setupPath = workDir;
  if (workDir.size() + setupFile.size() >= kPathCapacity) return p;
  p.setupPath += setupFile;
  p.files[Resolved(p.setupPath)] = setup;
  if (p.setupType != L"BL") {
    p.outcome = MakeOutcome(0);
    return p;
  }
  const std::wstring expanded = workDir + L"setup.exe";
  if (expanded.size() >= kPathCapacity) return p;
  // The cabinet goes whatever the expansion made of it; a path is left only for a file the run made.
  p.files.erase(Resolved(p.setupPath));
  p.setupPath.clear();
  p.outcome = MakeOutcome(115);
  if (setup != cabinet) return p;
  p.setupPath = expanded;
  p.files[Resolved(expanded)] = cabinetContent;
  p.outcome = MakeOutcome(0);
  return p;
}

// Every file and folder under `folder` (ending in a backslash), by full path; folders with no bytes.
void ListTree(const std::wstring& folder, std::map<std::wstring, Bytes>& found, std::vector<std::wstring>& folders) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((L"\\\\?\\" + folder + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      folders.push_back(folder + name + L"\\");
      ListTree(folder + name + L"\\", found, folders);
    } else {
      found[folder + name] = ReadBytes(L"\\\\?\\" + folder + name);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

// The work directory three folders down, so that a name that climbs out of it lands in the scratch
// folder still; long ones reach the edges of the path buffer for "setup.exe".
std::wstring MakeWorkDir(const ScratchDirectory& scratch, size_t length, std::vector<std::wstring>& folders) {
  std::wstring path = scratch.path();
  for (const wchar_t* part : {L"1\\", L"2\\", L"3\\"}) {
    path += part;
    folders.push_back(path);
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
  }
  do {
    // Folders of at most 100 characters with their backslash, and never one character left over.
    const size_t left = length > path.size() + 1 ? length - path.size() : 5;
    path += std::wstring((left <= 100 ? left : left == 101 ? 99 : 100) - 1, L'w') + L"\\";
    folders.push_back(path);
    EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr)) << GetLastError();
  } while (path.size() < length);
  return path;
}

TEST(FuzzTest, ResourceSetsUnpackToTheirOutcomeAndNothingElse) {
  const Bytes cabinet = ReadBytes(BinaryDirectory() + L"payload-data\\setup.cab");
  const Bytes cabinetContent = ReadBytes(BinaryDirectory() + L"payload-data\\setup.bin");
  const std::wstring base = BinaryDirectory() + L"bootstrapper-nosym.exe";
  ASSERT_FALSE(cabinet.empty());
  ScratchDirectory images;
  const std::wstring image = images / L"image.exe";

  FuzzLoop loop("resource sets", 3, 400);  // each case builds and loads an image: some 50 ms
  OutcomeCounts outcomes;
  int entries = 0, empty = 0, languages = 0, integers = 0, longWorkDirs = 0;
  const auto report = [&] {
    std::printf(
        "resource sets: %lld cases, %d entries (%d empty, %d names in more than one language, %d "
        "integer), %d long work directories",
        loop.finished(), entries, empty, languages, integers, longWorkDirs);
    PrintOutcomes(outcomes);
  };
  while (loop.More(report)) {
    Random random = loop.CaseRandom();
    SCOPED_TRACE(loop.Where());
    ScratchDirectory scratch;
    std::vector<std::wstring> folders;
    const bool longWorkDir = OneIn(random, 6);
    const std::wstring workDir = MakeWorkDir(scratch, longWorkDir ? 245 + Below(random, 10) : 0, folders);
    longWorkDirs += longWorkDir;

    const std::vector<ResourceEntry> drawn = RandomResourceSet(random, cabinet, workDir.size());
    ASSERT_TRUE(CopyFileW(base.c_str(), image.c_str(), FALSE)) << GetLastError();
    const std::vector<ResourceEntry> set = BuildImage(image, drawn);
    ASSERT_FALSE(testing::Test::HasFailure());
    std::map<std::wstring, int> perName;
    for (const ResourceEntry& entry : set) {
      ++entries;
      empty += entry.bytes.empty();
      integers += entry.name.number != 0 || entry.type.number != 0;
      if (++perName[entry.type.Stored() + L"\n" + entry.name.Stored()] == 2) ++languages;
    }

    HMODULE module = LoadLibraryExW(image.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, module) << GetLastError();
    // The image holds the set as drawn, in the order the prediction takes.
    for (const wchar_t* type : kPayloadTypes) {
      std::vector<std::wstring> listed;
      EnumResourceNamesW(module, type, CollectName, reinterpret_cast<LONG_PTR>(&listed));
      EXPECT_EQ(NamedEntries(set, type), listed) << testing::PrintToString(std::wstring(type));
    }
    const Prediction expected = Predict(set, module, workDir, cabinet, cabinetContent);

    PathBuffer setupPath, archivePath;
    PayloadType setupType, archiveType;
    int32_t maxDeleteAttempts = 0;
    FileHolder setupProgram;
    const RunOutcome outcome = ExtractPayloads(module, workDir.c_str(), setupPath, setupType, archivePath, archiveType,
                                               maxDeleteAttempts, setupProgram);
    setupProgram.Release();
    FreeLibrary(module);

    EXPECT_EQ(PackOutcome(expected.outcome), PackOutcome(outcome))
        << "exit " << outcome.exitCode << ", detail " << outcome.detail;
    CountOutcome(outcomes, outcome.exitCode, outcome.detail);
    EXPECT_EQ(expected.archivePath, archivePath.chars);
    EXPECT_EQ(expected.setupPath, setupPath.chars);
    EXPECT_EQ(expected.archiveType, archiveType.chars);
    EXPECT_EQ(expected.setupType, setupType.chars);

    // Whole files where the outcome leaves them, no other file and no other folder, in or beside the work
    // directory.
    std::map<std::wstring, Bytes> found;
    std::vector<std::wstring> foundFolders;
    ListTree(scratch.path(), found, foundFolders);
    EXPECT_EQ(folders, foundFolders);
    for (const auto& [path, bytes] : expected.files) {
      const auto file = found.find(path);
      EXPECT_TRUE(file != found.end() && file->second == bytes)
          << "not whole or missing: " << testing::PrintToString(path);
    }
    for (const auto& [path, bytes] : found) {
      EXPECT_EQ(1u, expected.files.count(path)) << "left: " << testing::PrintToString(path);
    }
    if (testing::Test::HasFailure()) {
      for (const ResourceEntry& entry : set) {
        std::printf("  %s %s %04x: %zu bytes\n", testing::PrintToString(entry.type.Stored()).c_str(),
                    testing::PrintToString(entry.name.Stored()).c_str(), entry.language, entry.bytes.size());
      }
    }
  }
  report();
}

}  // namespace

#include "unpack/extract_payloads.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "import_swap.h"
#include "process.h"
#include "scratch.h"

namespace {

// What the payload images were built from (tests/fixtures/make_payload_data.py).
std::string PayloadData(const wchar_t* name) {
  return FileBytesOrMissing(BinaryDirectory() + L"payload-data\\" + name);
}

// A payload image of the build, loaded as data as the loader would map the bootstrapper's own resources.
class PayloadImage {
 public:
  explicit PayloadImage(const std::wstring& name)
      : module_(LoadLibraryExW((BinaryDirectory() + name).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
    EXPECT_NE(nullptr, module_) << "cannot load " << testing::PrintToString(name) << ": " << GetLastError();
  }
  ~PayloadImage() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  PayloadImage(const PayloadImage&) = delete;
  PayloadImage& operator=(const PayloadImage&) = delete;
  HMODULE module() const { return module_; }

 private:
  HMODULE module_;
};

// Names of the entries in a folder (no "." and ".."), each with its contents ("<dir>" for a folder).
std::map<std::wstring, std::string> FolderContents(const std::wstring& folder) {
  std::map<std::wstring, std::string> found;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    found[name] = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "<dir>" : FileBytesOrMissing(folder + name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

// A work directory of exactly `length` characters (0: the scratch folder itself), ending in a backslash.
std::wstring MakeWorkDir(const ScratchDirectory& scratch, size_t length) {
  std::wstring path = scratch.path();
  if (length == 0) return path;
  while (path.size() < length) {
    const size_t left = length - path.size();
    // Never leave a single character over: a folder needs a name and its backslash.
    const size_t segment = left <= 101 ? left - 1 : (left == 102 ? 99 : 100);
    path += std::wstring(segment, L'd') + L"\\";
    // Folders this long need the extended form to be made; the product then uses them in the plain form.
    if (!CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr)) {
      ADD_FAILURE() << "cannot make the work directory: " << GetLastError();
    }
  }
  EXPECT_EQ(length, path.size());
  return path;
}

struct ExtractCase {
  const char* shows;
  const wchar_t* image;
  size_t workDirLength;    // 0: a short scratch folder
  const wchar_t* blocker;  // a folder made in the work directory beforehand under this name, or null
  RunOutcome expected;
  const wchar_t* archiveName;  // what archivePath holds after the work directory, or null: empty
  const wchar_t* archiveType;
  const wchar_t* setupName;
  const wchar_t* setupType;
  // What the work directory holds afterwards: name and the data file it must equal ("" for a folder).
  std::vector<std::pair<std::wstring, const wchar_t*>> left;
};

void PrintTo(const ExtractCase& c, std::ostream* out) { *out << c.shows; }

// clang-format off
const ExtractCase kExtractCases[] = {
    {"image without payloads", L"payloads_none.dll", 0, nullptr, MakeOutcome(112, 2), nullptr, L"", nullptr, L"", {}},
    {"archive alone", L"payloads_archive_only.dll", 0, nullptr, MakeOutcome(115, 2), nullptr, L"B7", nullptr, L"",
     {}},
    {"stray name once the archive's type has passed", L"payloads_stray_after_archive_type.dll", 0, nullptr,
     MakeOutcome(115, ERROR_INVALID_DATA), nullptr, L"B7", nullptr, L"", {}},
    {"stray name beside the archive, in its type", L"payloads_stray_beside_archive.dll", 0, nullptr,
     MakeOutcome(112, ERROR_INVALID_DATA), nullptr, L"", nullptr, L"", {}},
    {"two archives under one type", L"payloads_two_archives_one_type.dll", 0, nullptr,
     MakeOutcome(112, ERROR_TOO_MANY_NAMES), nullptr, L"", nullptr, L"", {}},
    {"two archives under two types", L"payloads_two_archives_two_types.dll", 0, nullptr,
     MakeOutcome(115, ERROR_TOO_MANY_NAMES), nullptr, L"B7", nullptr, L"BL", {}},
    {"setup name of 260 characters", L"payloads_long_setup_name.dll", 0, nullptr,
     MakeOutcome(115, ERROR_FILENAME_EXCED_RANGE), nullptr, L"B7", nullptr, L"", {}},
    {"empty entry ends its type's pass; integer entries are no payloads", L"payloads_integer_and_empty.dll", 0,
     nullptr, MakeOutcome(0), L"BROWSER.PLAIN", L"BN", L"setup.exe", L"BN",
     {{L"BROWSER.PLAIN", L"archive.bin"}, {L"setup.exe", L"setup.bin"}}},
    {"plain setup program is written as setup.exe", L"payloads_plain_setup.dll", 0, nullptr, MakeOutcome(0),
     L"BROWSER.PACKED.7Z", L"B7", L"setup.exe", L"BN",
     {{L"BROWSER.PACKED.7Z", L"archive.bin"}, {L"setup.exe", L"setup.bin"}}},
    {"patch keeps its name; an archive in a cabinet type is not expanded", L"payloads_patch.dll", 0, nullptr,
     MakeOutcome(0), L"BROWSER.7Z", L"BL", L"SETUP.PATCH.FOR.PREVIOUS.VERSION", L"B7",
     {{L"BROWSER.7Z", L"archive.bin"}, {L"SETUP.PATCH.FOR.PREVIOUS.VERSION", L"setup.bin"}}},
    // A patch or a cabinet named like the setup program made from it: refused before anything is written.
    {"patch named setup.exe", L"payloads_patch_named_setup.dll", 0, nullptr, MakeOutcome(115, ERROR_INVALID_NAME),
     nullptr, L"", nullptr, L"", {}},
    {"cabinet named setup.exe with a trailing dot", L"payloads_cabinet_named_setup.dll", 0, nullptr,
     MakeOutcome(115, ERROR_INVALID_NAME), nullptr, L"B7", nullptr, L"", {}},
    // Windows drops the dot on every call alike: written, expanded and removed as "SETUP.EX_".
    {"cabinet name with a trailing dot", L"payloads_cabinet_trailing_dot.dll", 0, nullptr, MakeOutcome(0),
     L"BROWSER.PACKED.7Z", L"B7", L"setup.exe", L"BL",
     {{L"BROWSER.PACKED.7Z", L"archive.bin"}, {L"setup.exe", L"setup.bin"}}},
    {"shipped layout", L"payloads_shipped.dll", 0, nullptr, MakeOutcome(0), L"BROWSER.PACKED.7Z", L"B7",
     L"setup.exe", L"BL", {{L"BROWSER.PACKED.7Z", L"archive.bin"}, {L"setup.exe", L"setup.bin"}}},
    // A path is kept only for a file the run made: the removal takes nothing else.
    {"cabinet that does not expand", L"payloads_bad_cabinet.dll", 0, nullptr, MakeOutcome(115, 0),
     L"BROWSER.PACKED.7Z", L"B7", nullptr, L"BL", {{L"BROWSER.PACKED.7Z", L"archive.bin"}}},
    // Each payload is made as a new file: what lies at its name is another's and stays.
    {"archive's name taken", L"payloads_shipped.dll", 0, L"BROWSER.PACKED.7Z", MakeOutcome(112, ERROR_FILE_EXISTS),
     nullptr, L"B7", nullptr, L"BL", {{L"BROWSER.PACKED.7Z", L""}}},
    {"setup payload's name taken", L"payloads_shipped.dll", 0, L"SETUP.EX_", MakeOutcome(116, ERROR_FILE_EXISTS),
     L"BROWSER.PACKED.7Z", L"B7", nullptr, L"BL", {{L"BROWSER.PACKED.7Z", L"archive.bin"}, {L"SETUP.EX_", L""}}},
    {"expanded setup program's name taken", L"payloads_shipped.dll", 0, L"setup.exe", MakeOutcome(115, 0),
     L"BROWSER.PACKED.7Z", L"B7", nullptr, L"BL", {{L"BROWSER.PACKED.7Z", L"archive.bin"}, {L"setup.exe", L""}}},
    // 243 + "BROWSER.PACKED.7Z" is 260 characters: no room for the terminator.
    {"work directory too long for the archive's name", L"payloads_shipped.dll", 243, nullptr, MakeOutcome(108),
     L"", L"B7", nullptr, L"BL", {}},
    // 240 + "BROWSER.7Z" fits, 240 + the patch's 32 characters does not.
    {"work directory too long for the setup payload's name", L"payloads_patch.dll", 240, nullptr,
     MakeOutcome(108), L"BROWSER.7Z", L"BL", L"", L"B7", {{L"BROWSER.7Z", L"archive.bin"}}},
    // 251 + "SETUP" and 251 + "BROWSER" fit; 251 + "setup.exe" is 260.
    {"work directory too long for the expanded setup.exe", L"payloads_short_cabinet_name.dll", 251, nullptr,
     MakeOutcome(108), L"BROWSER", L"B7", L"SETUP", L"BL", {{L"BROWSER", L"archive.bin"}, {L"SETUP", L"setup.cab"}}},
};
// clang-format on

class ExtractPayloadsTest : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractPayloadsTest, GivesTheOutcomeAndLeavesWhatItSays) {
  const ExtractCase& c = GetParam();
  ScratchDirectory scratch;
  const std::wstring workDir = MakeWorkDir(scratch, c.workDirLength);
  if (c.blocker != nullptr) {
    ASSERT_TRUE(CreateDirectoryW((workDir + c.blocker).c_str(), nullptr));
  }
  PayloadImage image(c.image);
  ASSERT_NE(nullptr, image.module());

  PathBuffer setupPath;
  PathBuffer archivePath;
  PayloadType setupType;
  PayloadType archiveType;
  int32_t maxDeleteAttempts = 0;
  FileHolder setupProgram;
  const RunOutcome outcome = ExtractPayloads(image.module(), workDir.c_str(), setupPath, setupType, archivePath,
                                             archiveType, maxDeleteAttempts, setupProgram);
  // The setup program to start is held from its writer's close; a patch is no program.
  EXPECT_EQ(Succeeded(outcome) && lstrcmpW(setupType.chars, L"B7") != 0, setupProgram.IsValid());
  setupProgram.Release();

  EXPECT_EQ(PackOutcome(c.expected), PackOutcome(outcome))
      << "exit " << outcome.exitCode << ", detail " << outcome.detail;
  EXPECT_STREQ(c.archiveName == nullptr ? L"" : (workDir + c.archiveName).c_str(), archivePath.chars);
  EXPECT_STREQ(c.setupName == nullptr ? L"" : (workDir + c.setupName).c_str(), setupPath.chars);
  EXPECT_STREQ(c.archiveType, archiveType.chars);
  EXPECT_STREQ(c.setupType, setupType.chars);

  std::map<std::wstring, std::string> expected;
  for (const auto& [name, data] : c.left) expected[name] = *data == L'\0' ? "<dir>" : PayloadData(data);
  std::map<std::wstring, std::string> found = FolderContents(workDir);
  EXPECT_EQ(expected.size(), found.size());
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(found.count(name) == 1 && found[name] == bytes) << "expected " << testing::PrintToString(name);
  }
  for (const auto& [name, bytes] : found) {
    EXPECT_EQ(1u, expected.count(name)) << "left behind: " << testing::PrintToString(name);
  }
  if (c.left.empty()) {
    EXPECT_EQ(0, maxDeleteAttempts);
  }
}

INSTANTIATE_TEST_SUITE_P(, ExtractPayloadsTest, testing::ValuesIn(kExtractCases),
                         [](const testing::TestParamInfo<ExtractCase>& info) {
                           std::string name;
                           for (const char* p = info.param.shows; *p != '\0'; ++p) {
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

TEST(PayloadNameTest, SetupProgramNameIsMatchedAsWindowsMatchesFileNames) {
  // clang-format off
  struct {
    const wchar_t* name;
    bool setupProgram;
  } const cases[] = {
      {L"setup.exe", true},
      {L"SETUP.EXE", true},
      {L"Setup.Exe", true},
      {L"SETUP.EXE.", true},
      {L"SETUP.EXE . .", true},
      {L"setup.exe  ", true},
      {L"SETUP.EX_", false},
      {L"SETUP.EXE.X", false},
      {L"SETUP.EXEX", false},
      {L" SETUP.EXE", false},  // only trailing blanks go
      {L"SETUP", false},
      {L"SETUP.", false},
      {L"", false},
      {L"...", false},
  };
  // clang-format on
  // The file system is the judge: each name either opens the one "setup.exe" in a folder or finds no file.
  ScratchDirectory scratch;
  HANDLE file = CreateFileW((scratch / L"setup.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
  CloseHandle(file);
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
    EXPECT_EQ(row.setupProgram, IsSetupProgramName(row.name));
    const DWORD attributes = GetFileAttributesW((scratch / row.name).c_str());
    EXPECT_EQ(row.setupProgram, attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        << "the file system's view";
  }
}

TEST(PayloadCollectorTest, SortsNamesByRoleWithoutRegardToCase) {
  const uint8_t byte = 1;
  PayloadView view;
  view.data = &byte;
  view.size = 1;
  struct {
    std::wstring name;
    bool answer;
    int32_t error;
    int role;  // 0 none, 1 archive, 2 setup
  } const cases[] = {
      {L"Browser.Packed.7z", true, 0, 1},
      {L"BROWSER", true, 0, 1},
      {L"sEtUp.Ex_", true, 0, 2},
      {L"setup", true, 0, 2},
      {L"brows", false, ERROR_INVALID_DATA, 0},
      {L"x-setup.exe", false, ERROR_INVALID_DATA, 0},
      {L"", false, ERROR_INVALID_DATA, 0},
      {L"setup" + std::wstring(254, L'x'), true, 0, 2},  // 259 characters: fits with its terminator
      {L"setup" + std::wstring(255, L'x'), false, ERROR_FILENAME_EXCED_RANGE, 0},
      {L"browser" + std::wstring(253, L'x'), false, ERROR_FILENAME_EXCED_RANGE, 0},
      // No plain file name: written as it stood, "..\" put the archive beside the work directory.
      {L"BROWSER\\..\\..\\ESCAPED", false, ERROR_INVALID_NAME, 0},
      {L"SETUP/../X", false, ERROR_INVALID_NAME, 0},
      {L"BROWSER:STREAM", false, ERROR_INVALID_NAME, 0},
      {L"SETUP?", false, ERROR_INVALID_NAME, 0},
      {L"SETUP\x1f", false, ERROR_INVALID_NAME, 0},
      {L"setup" + std::wstring(255, L'x') + L"|", false, ERROR_INVALID_NAME, 0},
      {L"SETUP.EXE. ", true, 0, 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].name.size() << " characters");
    FoundPayloads found;
    EXPECT_EQ(cases[i].answer, found.collector.OnResource(cases[i].name.c_str(), view));
    EXPECT_EQ(cases[i].error, found.error);
    EXPECT_EQ(cases[i].role == 1 ? 1u : 0u, found.archiveBytes.size);
    EXPECT_EQ(cases[i].role == 2 ? 1u : 0u, found.setupBytes.size);
    EXPECT_STREQ(cases[i].role == 1 ? cases[i].name.c_str() : L"", found.archiveName.chars);
    EXPECT_STREQ(cases[i].role == 2 ? cases[i].name.c_str() : L"", found.setupName.chars);

    // A second payload of the role just found is refused, and the first one stays.
    if (cases[i].role != 0) {
      const uint8_t other = 2;
      PayloadView second;
      second.data = &other;
      second.size = 1;
      EXPECT_FALSE(found.collector.OnResource(cases[i].role == 1 ? L"browser.other" : L"setup.other", second));
      EXPECT_EQ(ERROR_TOO_MANY_NAMES, found.error);
      EXPECT_EQ(&byte, (cases[i].role == 1 ? found.archiveBytes : found.setupBytes).data);
    }
  }
}

// Sets the delete disposition of the cabinet file only on its fourth attempt, as when a virus scanner
// looks at a new file for a moment; every other call goes through.
struct BusyCabinet {
  // The writer's own two go through: the deletion set when the cabinet is created, and its cancellation
  // once the cabinet is whole.
  static inline int writersCalls = 0;
  static inline int refusals = 0;
  static inline decltype(&::SetFileInformationByHandle) real = nullptr;
  static BOOL WINAPI SetInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileDispositionInfo && refusals > 0) {
      wchar_t path[MAX_PATH] = L"";
      GetFinalPathNameByHandleW(file, path, MAX_PATH, 0);
      const size_t length = wcslen(path);
      if (length >= 9 && wcscmp(path + length - 9, L"SETUP.EX_") == 0 && writersCalls-- <= 0) {
        --refusals;
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
    }
    return real(file, kind, info, size);
  }
  static void WINAPI NoPause(DWORD) {}
};

TEST(ExtractPayloadsCabinetTest, CabinetRemovalRaisesTheRunsLargestAttemptCountOnly) {
  struct {
    int32_t before;
    int32_t after;
  } const cases[] = {{0, 4}, {3, 4}, {9, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count before: " << c.before);
    ScratchDirectory scratch;
    PayloadImage image(L"payloads_shipped.dll");
    SWAP_IMPORT("KERNEL32.dll", SetFileInformationByHandle, BusyCabinet::SetInformation);
    SWAP_IMPORT("KERNEL32.dll", Sleep, BusyCabinet::NoPause);
    BusyCabinet::real = swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
    BusyCabinet::refusals = 3;
    BusyCabinet::writersCalls = 2;

    PathBuffer setupPath;
    PathBuffer archivePath;
    PayloadType setupType;
    PayloadType archiveType;
    int32_t maxDeleteAttempts = c.before;
    FileHolder setupProgram;
    const RunOutcome outcome = ExtractPayloads(image.module(), scratch.path().c_str(), setupPath, setupType,
                                               archivePath, archiveType, maxDeleteAttempts, setupProgram);
    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
    EXPECT_EQ(c.after, maxDeleteAttempts);
    EXPECT_EQ(0, BusyCabinet::refusals);
    EXPECT_FALSE(PathExists(scratch / L"SETUP.EX_"));
  }
}

}  // namespace

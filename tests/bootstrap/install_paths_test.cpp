// Whole runs of the product from folders whose names test the paths: spaces, scripts beyond ASCII,
// characters outside the BMP, and a folder that leaves exactly room for the longest work-directory path.
// Like the other whole runs, they use the prefix's real user registry and put back what they touch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"
#include "tests/bootstrap/install_support.h"
#include "tests/launch/launch_support.h"

namespace {

// The work directory's name and its longest file, as the run makes them.
constexpr size_t kWorkDirLength = sizeof("QZ_XXXXX.tmp\\") - 1;
constexpr size_t kLongestFileLength = sizeof("BROWSER.PACKED.7Z") - 1;
constexpr size_t kLongestPath = 259;
constexpr size_t kExactRoomFolderLength = kLongestPath - kWorkDirLength - kLongestFileLength;

// `base` and folders of `unit` repeated below it, the last padded with 'a', to `length` UTF-16 characters
// ending in a backslash; no folder's name passes Linux's 255 bytes of UTF-8.
std::wstring PadTo(const std::wstring& base, const std::wstring& unit, size_t length) {
  std::wstring path = base;
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;  // less the folder's backslash
    const size_t cap = room > 70 ? 60 : room;      // the last folder takes what is left, never nothing
    std::wstring name;
    while (name.size() + unit.size() <= cap) name += unit;
    if (cap == room) name.append(room - name.size(), L'a');
    path += name + L"\\";
  }
  return path;
}

std::wstring CurrentDirectory() {
  wchar_t directory[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
  return std::wstring(directory, length < MAX_PATH ? length : 0);
}

class InstallPathsTest : public testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue);  // result not needed: often absent
  }

  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ClientStateGuard clientState;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  ScratchDirectory scratch;
  StandInSetup record;
};

TEST_F(InstallPathsTest, InstallsFromFoldersNamedBeyondAsciiAndAtTheLongestPath) {
  const struct {
    const char* name;
    std::wstring folder;
    bool exactRoom = false;  // the folder leaves exactly room for the longest path of the work directory
  } rows[] = {
      {"spaces", scratch / L" Program Files (x86)\\my  installers\\"},
      {"Cyrillic", scratch / L"\u0423\u0441\u0442\u0430\u043D\u043E\u0432\u043A\u0430 "
                             L"\u0431\u0440\u0430\u0443\u0437\u0435\u0440\u0430\\"},
      {"CJK", scratch / L"\u6D4F\u89C8\u5668\u5B89\u88C5\u7A0B\u5E8F\\"},
      {"outside the BMP", scratch / L"\U0001F310 web \U0001F310\U0001F4E6\\"},
      {"exact room, ASCII", PadTo(scratch.path(), L"d", kExactRoomFolderLength), true},
      {"exact room, Cyrillic", PadTo(scratch.path(), L"\u0436", kExactRoomFolderLength), true},
      {"exact room, outside the BMP", PadTo(scratch.path(), L"\U0001F310", kExactRoomFolderLength), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t end = row.folder.find(L'\\', scratch.path().size()); end != std::wstring::npos;
         end = row.folder.find(L'\\', end + 1)) {
      ASSERT_TRUE(CreateDirectoryW(row.folder.substr(0, end).c_str(), nullptr)) << GetLastError();
    }
    const std::wstring product = row.folder + L"bootstrapper.exe";
    ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"bootstrapper-nosym.exe").c_str(), product.c_str(), TRUE))
        << GetLastError();
    AddPayloads(product, {{L"B7", L"BROWSER.PACKED.7Z"}, {L"BL", L"SETUP.EX_"}}, {L"archive.bin", L"standin.cab"});
    SetClientStateText(L"ap", L"stable");
    ClearReport();
    record.ClearRuns();

    const ExactRun run = RunExact(product, L"\"" + product + L"\" --x");
    EXPECT_TRUE(run.started) << run.startError;
    EXPECT_EQ(0u, run.exitCode);

    const std::vector<StandInRun> runs = record.Runs();
    EXPECT_EQ(1u, runs.size());
    if (runs.size() != 1) continue;
    const std::wstring workDir = WorkDirOfCommand(runs[0].at(L"command"), row.folder);
    EXPECT_EQ(L"\"" + workDir + L"setup.exe\" --install-archive=\"" + workDir + L"BROWSER.PACKED.7Z\" --x",
              runs[0].at(L"command"));
    EXPECT_EQ(L"70001", runs[0].at(L"file install-archive"));
    EXPECT_EQ(CurrentDirectory(), runs[0].at(L"directory"));
    EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
    EXPECT_EQ(std::vector<std::wstring>(), FindWorkDirectories(row.folder)) << "nothing left";
    if (row.exactRoom) {
      EXPECT_EQ(kLongestPath, (workDir + L"BROWSER.PACKED.7Z").size());
    }
  }
}

}  // namespace

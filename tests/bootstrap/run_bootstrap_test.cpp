#include "bootstrap/run_bootstrap.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "import_swap.h"
#include "scratch.h"

namespace {

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";

// Runs the sequence in this process as if the executable lay in a scratch folder and had been started
// with a chosen command line; the user's registry root is a private copy.
class RunBootstrapTest : public testing::Test {
 protected:
  static inline std::wstring modulePath;
  static inline std::wstring commandLine;
  static inline int trims = 0;

  static DWORD WINAPI FakeGetModuleFileNameW(HMODULE, LPWSTR buffer, DWORD size) {
    if (modulePath.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (modulePath.size() >= size) {  // cut, as Windows does, with the last error set
      modulePath.copy(buffer, size - 1);
      buffer[size - 1] = L'\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    modulePath.copy(buffer, modulePath.size());
    buffer[modulePath.size()] = L'\0';
    return static_cast<DWORD>(modulePath.size());
  }
  static LPWSTR WINAPI FakeGetCommandLineW() { return const_cast<LPWSTR>(commandLine.c_str()); }
  static BOOL WINAPI CountingSetProcessWorkingSetSize(HANDLE, SIZE_T minimum, SIZE_T maximum) {
    if (minimum == static_cast<SIZE_T>(-1) && maximum == static_cast<SIZE_T>(-1)) ++trims;
    return TRUE;
  }

  void SetUp() override {
    SetEnvironmentVariableW(L"NalvexUpdateIsMachine", nullptr);
    modulePath = folder / L"bootstrapper.exe";
    commandLine = L"bootstrapper.exe";
    trims = 0;
  }

  RunOutcome Run() { return RunBootstrap(GetModuleHandleW(nullptr)); }

  ScratchDirectory folder;
  ScratchUserRoot userRoot;
  ImportSwap moduleSwap{"KERNEL32.dll", "GetModuleFileNameW", reinterpret_cast<const void*>(&FakeGetModuleFileNameW)};
  ImportSwap commandSwap{"KERNEL32.dll", "GetCommandLineW", reinterpret_cast<const void*>(&FakeGetCommandLineW)};
  ImportSwap trimSwap{"KERNEL32.dll", "SetProcessWorkingSetSize",
                      reinterpret_cast<const void*>(&CountingSetProcessWorkingSetSize)};
};

TEST_F(RunBootstrapTest, UnsupportedModeEndsBeforeAnythingIsCreated) {
  for (const wchar_t* line : {L"bootstrapper.exe --cleanup", L"bootstrapper.exe --x --TESSIK-FRAME --system-level"}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(line)));
    commandLine = line;
    const RunOutcome outcome = Run();
    EXPECT_EQ(PackOutcome(MakeOutcome(118)), PackOutcome(outcome));
    EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
    EXPECT_EQ(0, trims);
  }
}

LPWSTR* WINAPI FailingCommandLineToArgvW(LPCWSTR, int*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST_F(RunBootstrapTest, UnsplittableCommandLineEndsWithTheErrorInTheHighHalf) {
  // CommandLineToArgvW never fails on a real string, so the failure comes from a stand-in.
  SWAP_IMPORT("SHELL32.dll", CommandLineToArgvW, FailingCommandLineToArgvW);
  const RunOutcome outcome = Run();
  EXPECT_EQ((uint64_t{ERROR_NOT_ENOUGH_MEMORY} << 32) | 101, PackOutcome(outcome));
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
}

TEST_F(RunBootstrapTest, UnusableOwnPathEndsWithAFailureCode) {
  // GetModuleFileNameW is a stand-in here: the test binary's real path is neither missing nor cut.
  struct {
    const char* shows;
    std::wstring path;  // empty: the call fails
    RunOutcome expected;
  } const cases[] = {
      {"path cannot be had", L"", MakeOutcome(125, ERROR_MOD_NOT_FOUND)},
      {"path cut at 260 characters", L"C:\\" + std::wstring(300, L'p') + L"\\bootstrapper.exe", MakeOutcome(108)},
      {"path of exactly 260 characters", L"C:\\" + std::wstring(240, L'p') + L"\\" + std::wstring(16, L'b'),
       MakeOutcome(108)},
      {"path without a backslash", L"bootstrapper.exe", MakeOutcome(125)},
      {"directory that does not exist", L"C:\\no-such-folder-here\\bootstrapper.exe", MakeOutcome(109)},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    modulePath = cases[i].path;
    const RunOutcome outcome = Run();
    EXPECT_EQ(PackOutcome(cases[i].expected), PackOutcome(outcome));
    EXPECT_EQ(0, trims);
  }
}

TEST_F(RunBootstrapTest, ImageWithoutPayloadsEndsWith112AndRemovesItsWorkDirectory) {
  // The test binary carries no payload resources: the unpacking finds no archive.
  commandLine = L"bootstrapper.exe --system-level --nalvex-beta";
  const RunOutcome outcome = Run();
  EXPECT_EQ(PackOutcome(MakeOutcome(112, ERROR_FILE_NOT_FOUND)), PackOutcome(outcome));
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
  EXPECT_EQ(1, trims);
}

TEST_F(RunBootstrapTest, RemovalSwitchedOffLeavesTheWorkDirectoryBesideTheExecutable) {
  WriteUserValue(kUninstallKey, L"BrowserInstallerCleanup", REG_SZ, L"0", 4);
  const RunOutcome outcome = Run();
  EXPECT_EQ(PackOutcome(MakeOutcome(112, ERROR_FILE_NOT_FOUND)), PackOutcome(outcome));
  const std::vector<std::wstring> left = FindWorkDirectories(folder.path());
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(12u, left[0].size());
  EXPECT_EQ(1, trims);
}

}  // namespace

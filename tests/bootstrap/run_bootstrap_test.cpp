#include "bootstrap/run_bootstrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_swap.h"
#include "pretended_start.h"
#include "release_ledger.h"
#include "scratch.h"

namespace {

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";

// Runs the sequence in this process as if the executable lay in a scratch folder and had been started
// with a chosen command line; the user's registry root is a private copy.
class RunBootstrapTest : public testing::Test {
 protected:
  static inline std::wstring& modulePath = PretendedStart::modulePath;
  static inline std::wstring& commandLine = PretendedStart::commandLine;
  static inline int trims = 0;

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
  PretendedStart start;
  ImportSwap trimSwap{"KERNEL32.dll", "SetProcessWorkingSetSize",
                      reinterpret_cast<const void*>(&CountingSetProcessWorkingSetSize)};
};

TEST_F(RunBootstrapTest, ImageWithoutPayloadsEndsWith112AndRemovesItsWorkDirectory) {
  // The test binary carries no payload resources: the unpacking finds no archive. The other endings are
  // the run routes' tests.
  commandLine = L"bootstrapper.exe --system-level --nalvex-beta";
  RunOutcome outcome;
  {
    ReleaseLedger ledger;
    outcome = Run();
    EXPECT_TRUE(ledger.AllFreedOnce());
  }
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
